// Which conversation a client event belongs to, if any. Chat events (room and
// lobby lines, rosters, direct messages, board posts, invitations, cohort
// board posts) have one; status and notice events have none. Pure functions;
// thread-safe.
#pragma once

#include <optional>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/event.h"

namespace tosk_daemon::state {

// Room lines, rosters and departures: the room id parsed as a room key (none
// for an empty id or a bad number); direct messages and invitations: "@" and
// the sender; board posts and replies: the board; cohort board posts and
// replies: "b#" and the cohort; everything else: none.
std::optional<tosk_protocol::Convo> convo_of(const tosk_protocol::wire::WireEvent& event);

// True exactly when `convo_of` gives a conversation.
bool is_chat(const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_daemon::state
