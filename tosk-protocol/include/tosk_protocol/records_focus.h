// The focus as clients see it, and the answer to the focus command. Plain
// values. The daemon fills exactly one of `room` and `peer`; readers accept
// any combination.
#pragma once

#include <optional>
#include <string>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

struct FocusTarget {
  std::optional<std::string> room;  // a room id or a lobby's conversation key
  std::optional<std::string> peer;  // a nick

  static FocusTarget of_room(std::string id) { return FocusTarget{std::move(id), std::nullopt}; }
  static FocusTarget of_peer(std::string nick) { return FocusTarget{std::nullopt, std::move(nick)}; }

  static constexpr auto fields() {
    return std::tuple{Field{"room", &FocusTarget::room}, Field{"peer", &FocusTarget::peer}};
  }
  friend bool operator==(const FocusTarget&, const FocusTarget&) = default;
};

struct FocusResponse {
  bool focused = true;  // sent only once the focus is set
  FocusTarget target;

  static constexpr auto fields() {
    return std::tuple{Field{"focused", &FocusResponse::focused},
                      Field{"target", &FocusResponse::target}};
  }
  friend bool operator==(const FocusResponse&, const FocusResponse&) = default;
};

}  // namespace tosk_protocol
