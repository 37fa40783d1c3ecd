// The fixed set of capabilities an agent may be granted, and the patterns that
// name them in policy files. Plain values; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tosk_policy::capability {

// One byte; the order is the wire and display order.
enum class Capability : std::uint8_t {
  read,
  send_dm,
  send_room,
  send_lobby,
  send_bbs,
  room_create,
  room_accept,
  file_send,
  file_accept,
  contacts_write,
  identity,
  moderate,
  claim,
  settings,
  admin,
};

inline constexpr std::array<Capability, 15> all_capabilities = {
    Capability::read,        Capability::send_dm,     Capability::send_room,
    Capability::send_lobby,  Capability::send_bbs,    Capability::room_create,
    Capability::room_accept, Capability::file_send,   Capability::file_accept,
    Capability::contacts_write, Capability::identity, Capability::moderate,
    Capability::claim,       Capability::settings,    Capability::admin,
};

// The dotted display name ("send.dm"), used in patterns, refusals and prompts.
std::string_view name(Capability c);

// Whether `pattern` names `c`: "*" names every capability; "<prefix>.*" names
// those whose name continues the prefix with a dot; anything else must equal
// the name byte for byte. A pattern that names nothing is not an error.
bool matches(Capability c, std::string_view pattern);

}  // namespace tosk_policy::capability

template <>
struct fmt::formatter<tosk_policy::capability::Capability> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tosk_policy::capability::Capability c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tosk_policy::capability::name(c), ctx);
  }
};
