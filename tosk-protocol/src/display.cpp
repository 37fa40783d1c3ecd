/*
 * Makes untrusted text safe to print. It walks the text one UTF-8 sequence at a time and passes
 * printable characters through unchanged. Malformed bytes, C0 and C1 controls and bidirectional
 * formatting marks are replaced with visible backslash escapes. utf8_sequence validates and
 * decodes, is_display_control decides what gets escaped, and append_display builds the output that
 * escape_display returns. shell_quote separately wraps text in single quotes for a POSIX shell.
 */
#include "tosk_protocol/display.h"

#include <fmt/format.h>

namespace tosk_protocol {

// Returns the length of the well-formed sequence at s[i] and stores its code point in cp. It
// returns 0 for a bad lead byte, truncation, a bad continuation byte, an overlong form, a
// surrogate, or a value above 0x10ffff. For example, "\xc3\xa9" gives 2 and U+00E9.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  // Lead bytes 0xc0, 0xc1 and 0xf5 to 0xff fall to the final else, because they can only start
  // overlong or out-of-range sequences.
  if (c >= 0xc2 && c <= 0xdf) n = 2, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) n = 3, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  // The lead byte keeps 7-n payload bits: mask 0x1f for n=2, 0x0f for n=3 and 0x07 for n=4.
  char32_t v = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    v = v << 6 | (b & 0x3f);
  }
  // min rejects overlong encodings; e.g. e0 80 80 decodes to 0, which is below 0x800.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  cp = v;
  return n;
}

bool is_display_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape_display(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_display(out, s);
  return out;
}

void append_display(std::string& out, std::string_view s) {
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      // Only the first byte of a bad sequence is escaped, and the scan resumes at the next byte,
      // so a valid character right after it still prints.
      fmt::format_to(it, "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (!is_display_control(cp)) {
      out.append(s.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20) {
      fmt::format_to(it, "\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(it, "\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
}

std::string shell_quote(std::string_view text) {
  // Inside single quotes a POSIX shell takes every byte literally, so each embedded quote is
  // closed, escaped and reopened as '\''. For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tosk_protocol
