#include "tosk_daemon/policy/summary.h"

#include <fmt/format.h>

#include "tosk_protocol/display.h"

namespace tosk_daemon::policy {

namespace {

using tosk_protocol::escape_display;

constexpr std::size_t max_summary = 512;
constexpr std::size_t kept_each_side = 250;

template <class T>
concept HasFields = requires { T::fields(); };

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
