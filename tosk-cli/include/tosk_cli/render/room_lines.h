// Human lines of `tosk room` (list, messages, transcript) and `tosk lobby`
// (join, show). Pure builders over one reply each: a reply of another kind
// gives a fixed fallback line, event histories go through the shared event
// formatter, and every outside value is escaped. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tosk_protocol/response.h"

namespace tosk_cli::render {

using Lines = std::vector<std::string>;

// Short form "room {id}  host=…  code=…[  root=…]"; long form without the
// "room " prefix and with the members in brackets.
Lines room_list(const tosk_protocol::CmdResponse& reply, bool with_members);

Lines room_messages(const tosk_protocol::CmdResponse& reply);

Lines room_transcript(const tosk_protocol::CmdResponse& reply);

// Thread and cohort lobby joins, confirmed or only requested.
Lines lobby_join_lines(const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::render

namespace tosk_cli::lobbies {

// The current lobby, its members and its recent lines; "not in a lobby".
std::vector<std::string> lobby_current_lines(const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::lobbies
