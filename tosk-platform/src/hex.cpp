/*
 * Wraps the protocol hex codec and adds small string helpers. Fixed-size decoding is instantiated
 * only for 16 and 32 bytes, and its errors are recoded as "invalid_hex". The other helpers build a
 * short key fingerprint, truncate text on a UTF-8 boundary with an ellipsis, and trim ASCII
 * whitespace.
 */
#include "tosk_platform/hex.h"

namespace tosk_platform::hex {

template <std::size_t N>
tosk_protocol::Result<ByteArray<N>> decode(std::string_view text) {
  auto bytes = tosk_protocol::hex::decode<N>(text);
  if (!bytes) return std::unexpected(tosk_protocol::Error("invalid_hex", bytes.error().display()));
  return *bytes;
}

template tosk_protocol::Result<ByteArray<16>> decode<16>(std::string_view);
template tosk_protocol::Result<ByteArray<32>> decode<32>(std::string_view);

std::string short_fingerprint(ByteView key) {
  // Encodes at most the first 4 bytes, so a 32-byte key gives 8 hex digits plus the ellipsis. A
  // key shorter than 4 bytes is encoded whole.
  return tosk_protocol::hex::encode(key.first(std::min<std::size_t>(key.size(), 4))) + "\u2026";
}

std::string truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Never cut a UTF-8 character in half: step back over continuation bytes.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  // If every byte back to index 0 is a continuation byte, cut ends at 0 and the result is the
  // ellipsis alone.
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // For "  ab \n", b is 2 and the last non-space is 3, so the length is 2 and the result is "ab".
  // An all-space or empty input already returned empty above.
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

}  // namespace tosk_platform::hex
