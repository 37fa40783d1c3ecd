// What every line builder shares: outside values are escaped before they
// enter a template, and lists of them are joined. Pure; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tosk_protocol/display.h"

namespace tosk_cli::render_text {

inline std::string esc(std::string_view s) { return tosk_protocol::escape_display(s); }

// The first `n` characters (code points), never splitting one.
inline std::string_view head_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Each item escaped, joined by `sep`.
template <class R, class Proj>
std::string join_escaped(const R& items, std::string_view sep, Proj proj) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    tosk_protocol::append_display(out, proj(item));
  }
  return out;
}

template <class R>
std::string join_escaped(const R& items, std::string_view sep) {
  return join_escaped(items, sep, [](const auto& s) -> std::string_view { return s; });
}

}  // namespace tosk_cli::render_text
