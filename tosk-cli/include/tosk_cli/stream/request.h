// What a stream report asks the stream loop to do: follow or snapshot the
// daemon's events, or list the board. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tosk_cli/command/grammar.h"

namespace tosk_cli::stream {

struct EventsRequest {
  std::optional<command::grammar::EventOnly> only;
  bool no_follow = false;
  bool take = false;
  // Unix milliseconds; only events after it are printed.
  std::optional<std::uint64_t> since;
  bool operator==(const EventsRequest&) const = default;
};

struct BoardListRequest {
  std::uint32_t limit = 20;
  bool operator==(const BoardListRequest&) const = default;
};

using StreamRequest = std::variant<EventsRequest, BoardListRequest>;

}  // namespace tosk_cli::stream
