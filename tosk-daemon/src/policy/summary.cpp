#include "tosk_daemon/policy/summary.h"

#include <fmt/format.h>

namespace tosk_daemon::policy {

namespace {

constexpr std::size_t max_summary = 512;
constexpr std::size_t kept_each_side = 250;

template <class T>
concept HasFields = requires { T::fields(); };

// JSON escapes C0 controls already; terminals also act on DEL, the C1 range
// (U+0080..U+009F, e.g. CSI) and the bidirectional overrides that can make
// "gpj.exe" read as "exe.jpg". Invalid UTF-8 bytes are shown as \xNN.
std::string escape_display(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3
                                  : (b & 0xf8) == 0xf0 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    const bool hidden = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
                        (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f ||
                        cp == 0x061c;
    if (hidden) out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Backs `pos` off a UTF-8 continuation byte so a cut never splits a character.
std::size_t char_boundary(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xc0) == 0x80) --pos;
  return pos;
}

// The head and the tail of an escaped text over `max` bytes, around an
// ellipsis.
std::string shortened(std::string text, std::size_t max, std::size_t each_side) {
  if (text.size() <= max) return text;
  const std::size_t head = char_boundary(text, each_side);
  const std::size_t tail = char_boundary(text, text.size() - each_side);
  return text.substr(0, head) + "…" + text.substr(tail);
}

}  // namespace

std::string display_label(std::string_view label) {
  constexpr std::size_t max_label = 64;
  constexpr std::size_t label_each_side = 30;
  return shortened(escape_display(label), max_label, label_each_side);
}

std::string approval_summary(const tosk_protocol::cmd::Cmd& cmd) {
  std::string text = std::visit(
      [](const auto& c) -> std::string {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, tosk_protocol::cmd::Login>) {
          // The relay token is a secret: prompts reach every attached client.
          tosk_protocol::cmd::Login shown{.nick = c.nick, .token = "<redacted>"};
          return fmt::format("{} {}", T::wire_name, tosk_protocol::to_json_text(shown));
        } else if constexpr (HasFields<T>) {
          return fmt::format("{} {}", T::wire_name, tosk_protocol::to_json_text(c));
        } else {
          return std::string(T::wire_name);
        }
      },
      cmd.value);
  return shortened(escape_display(text), max_summary, kept_each_side);
}

}  // namespace tosk_daemon::policy
