// The lobby the user is in, its members and its recent chat. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event.h"

namespace tosk_protocol {

struct LobbyMember {
  std::string nick;

  static constexpr auto fields() { return std::tuple{Field{"nick", &LobbyMember::nick}}; }
  friend bool operator==(const LobbyMember&, const LobbyMember&) = default;
};

struct LobbyCurrentResponse {
  std::int64_t thread_id = 0;  // the board thread's id, or the cohort's id
  std::string room_id;         // "#N" or "c#N"
  std::vector<LobbyMember> members;  // roster order; empty without a roster
  wire::EventList recent;            // oldest first

  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &LobbyCurrentResponse::thread_id},
                      Field{"room_id", &LobbyCurrentResponse::room_id},
                      Field{"members", &LobbyCurrentResponse::members},
                      Field{"recent", &LobbyCurrentResponse::recent}};
  }
  friend bool operator==(const LobbyCurrentResponse&, const LobbyCurrentResponse&) = default;
};

}  // namespace tosk_protocol
