// Who sent a command: what the caller declared with `hello`, and how the
// request arrived. The consent policy keys its rules and rate windows on the
// agent label. Plain value; one per connection, copied into each request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tosk_daemon::caller {

namespace origin {
// Vouched for by the daemon itself: a command re-run after a human approved
// it. The policy lets it through without rules and without counting a use.
struct Trusted {
  friend bool operator==(const Trusted&, const Trusted&) = default;
};
// A local socket connection; the peer's user id when the kernel gave it.
struct Socket {
  std::optional<std::uint32_t> uid;
  friend bool operator==(const Socket&, const Socket&) = default;
};
// The local web cockpit's command bridge.
struct Web {
  friend bool operator==(const Web&, const Web&) = default;
};
}  // namespace origin

using CallerOrigin = std::variant<origin::Trusted, origin::Socket, origin::Web>;

struct CallerCtx {
  // Absent until `hello`; then whatever the last `hello` declared.
  std::optional<std::string> agent_label;
  std::optional<std::string> client;
  CallerOrigin origin = origin::Socket{};

  // The caller of an approved re-dispatch: no label, no client name.
  static CallerCtx trusted() { return CallerCtx{std::nullopt, std::nullopt, origin::Trusted{}}; }
  static CallerCtx web() { return CallerCtx{std::nullopt, std::nullopt, origin::Web{}}; }

  bool is_trusted() const { return std::holds_alternative<origin::Trusted>(origin); }

  friend bool operator==(const CallerCtx&, const CallerCtx&) = default;
};

}  // namespace tosk_daemon::caller
