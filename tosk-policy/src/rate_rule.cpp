/*
 * Parses rate-rule text of the form "count/unit", for example "30/min" as a count of 30 over a
 * 60000 ms window. Each half is trimmed of Unicode white space by decoding UTF-8 at both ends. The
 * count allows an optional '+' followed by decimal digits that fit in uint32. The unit must be one
 * of a few fixed spellings, and any failure yields no rule.
 */
#include "tosk_policy/rate_rule.h"

#include <charconv>

namespace tosk_policy::policy {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 sequence s[0..len) into a code point; no value for a
// malformed sequence (which then is not white space and stops the trim).
std::optional<char32_t> decode_utf8(std::string_view s) {
  // The sequence length must match the lead byte exactly. Each continuation byte adds six bits
  // below the bits taken from the lead.
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xe0) == 0xc0) len = 2, cp = b0 & 0x1f;
  else if ((b0 & 0xf0) == 0xe0) len = 3, cp = b0 & 0x0f;
  else if ((b0 & 0xf8) == 0xf0) len = 4, cp = b0 & 0x07;
  else return std::nullopt;
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  return cp;
}

std::size_t leading_char_len(std::string_view s) {
  // Precondition: s is not empty. A byte that is not a valid lead is given length 4, and
  // decode_utf8 then rejects it. The length is clamped to what is left, so a truncated tail also
  // fails to decode.
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : 4;
  return len <= s.size() ? len : s.size();
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = leading_char_len(s);
    auto cp = decode_utf8(s.substr(0, len));
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Backs up over at most three continuation bytes to find where the last character starts. If
    // the bytes there do not form a matching sequence, decoding fails and trimming stops.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    auto cp = decode_utf8(s.substr(start));
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Only one '+' is removed, so "++1" fails below. A lone "+" leaves nothing and is rejected.
  if (s.empty()) return std::nullopt;
  // Digits are checked up front so that no other character can pass. from_chars then rejects
  // overflow: "4294967296" gives no count, while "+7" gives 7.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_unit(std::string_view s) {
  // Matching is case-sensitive, so "MIN" and "ms" are rejected.
  if (s == "s" || s == "sec") return 1000;
  if (s == "m" || s == "min") return 60000;
  if (s == "h" || s == "hour") return 3600000;
  return std::nullopt;
}

}  // namespace

std::optional<RateRule> RateRule::parse(std::string_view text) {
  // The split is at the first slash, so in "1/2/s" the unit half "2/s" fails.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto count = parse_count(trim_unicode(text.substr(0, slash)));
  const auto window = parse_unit(trim_unicode(text.substr(slash + 1)));
  if (!count || !window) return std::nullopt;
  return RateRule{*count, *window};
}

}  // namespace tosk_policy::policy
