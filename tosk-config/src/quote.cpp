#include "tosk_config/quote.h"

#include <fmt/format.h>

#include "tosk_protocol/display.h"

namespace tosk_config {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      if (const std::size_t n = tosk_protocol::utf8_sequence(text, i, cp); n == 0) {
        // Only the one bad byte is consumed, so the byte after it is tried as a fresh start; 0xff
        // followed by 'a' gives \xff then a.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
      } else if (tosk_protocol::is_display_control(cp)) {
        // C1 (CSI among them) and the bidirectional controls act on a terminal.
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace tosk_config
