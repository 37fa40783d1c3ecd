/*
 * Validates identity data. Nicks are trimmed of Unicode white space, lowercased in ASCII, and
 * limited to a-z, 0-9, _ and -. Peer keys are 32 bytes parsed from hex. Id cards must have version
 * 1, a valid nick and a valid key. The trimming helpers decode UTF-8 loosely, only to spot white
 * space at either end, and each failure kind has its own display text.
 */
#include "tosk_protocol/ids.h"

#include <fmt/format.h>

namespace tosk_protocol {

std::string display(NickError e) {
  switch (e) {
    case NickError::empty: return "nick must not be empty";
    case NickError::too_long: return fmt::format("nick too long (max {})", nick_max_len);
    case NickError::bad_chars: return "nick may only contain a-z, 0-9, _ and -";
  }
  // Reached only for a value outside the enum; it reuses the empty-nick text.
  return "nick must not be empty";
}

namespace {

// These are the code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 character starting at s[i]; returns its length (1 for a
// stray byte, which is never white space).
std::size_t char_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's bits alone, and continuation bytes are not checked. A
  // sequence that would run past the end is counted as a single byte.
  std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    out = c;
    return 1;
  }
  // For example, e2 80 80 gives (2 << 12) | 0 | 0 = 0x2000, an en quad, which counts as white
  // space.
  char32_t cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  out = cp;
  return n;
}

// Start of the UTF-8 character that ends just before position `end`.
std::size_t char_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, so the result is at least end-4 and never
  // below 0. end must be above 0.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

// Scans forward from the front, then backward from the end, and returns a view into s without
// copying it.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t c;
    const std::size_t n = char_at(s, b, c);
    if (!is_white_space(c)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t start = char_before(s, e);
    char32_t c;
    char_at(s, start, c);
    // Refusing start < b stops the backward scan from reaching into bytes already trimmed from the
    // front.
    if (start < b || !is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::expected<Nick, NickError> Nick::try_new(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::unexpected(NickError::empty);
  std::string s(t);
  for (char& c : s) {
    // Only ASCII letters are lowered; any other byte is left as is and fails the character check
    // below. The length limit is applied after trimming and counts bytes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.size() > nick_max_len) return std::unexpected(NickError::too_long);
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(NickError::bad_chars);
  }
  Nick n;
  n.text_ = std::move(s);
  return n;
}

// Any nick rule failure reads as invalid_value, while text read errors pass through unchanged.
// Because the nick is normalised on decode, a stored " Bob " decodes as bob.
Decoded<Nick> Codec<Nick>::decode(Reader& r) {
  auto t = r.text();
  if (!t) return std::unexpected(t.error());
  auto n = Nick::try_new(*t);
  if (!n) return std::unexpected(DecodeErrc::invalid_value);
  return std::move(*n);
}

std::expected<PeerKey, hex::HexError> PeerKey::from_hex(std::string_view text) {
  auto b = hex::decode<32>(text);
  if (!b) return std::unexpected(b.error());
  return PeerKey{*b};
}

std::string IdCardError::display() const {
  switch (kind) {
    case Kind::unsupported_version: return fmt::format("unsupported id card version {}", version);
    case Kind::nick: return fmt::format("invalid nick: {}", tosk_protocol::display(nick_error));
    case Kind::bad_peer_key: return "invalid peer_key hex (expected 64 hex chars)";
  }
  return "invalid peer_key hex (expected 64 hex chars)";
}

std::expected<void, IdCardError> IdCard::validate() const {
  // Checks run in order and report only the first failure; the version is carried in the error so
  // it can be displayed.
  if (v != 1) return std::unexpected(IdCardError{IdCardError::Kind::unsupported_version, v});
  if (auto n = Nick::try_new(nick); !n) {
    return std::unexpected(IdCardError{IdCardError::Kind::nick, 0, n.error()});
  }
  if (!hex::decode<32>(peer_key_hex)) return std::unexpected(IdCardError{IdCardError::Kind::bad_peer_key});
  return {};
}

std::string short_fingerprint(const PeerKey& key) {
  // Gives the first 4 key bytes as 8 hex digits followed by U+2026.
  return hex::encode(ByteView(key.bytes).first(4)) + "\u2026";
}

}  // namespace tosk_protocol
