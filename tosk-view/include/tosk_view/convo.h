// Which conversation a client event belongs to, if any. Room lines, rosters
// and departures belong to their room, direct messages and invitations to the
// sender, board posts to the board, cohort board posts to that cohort's
// board; status and notice events to none. Pure functions; thread-safe.
#pragma once

#include <optional>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/event.h"

namespace tosk_view::convo {

// The room id (not the label) parsed as a room key: none for an empty id or a
// bad number.
std::optional<tosk_protocol::Convo> convo_of(const tosk_protocol::wire::WireEvent& event);

// True exactly when `convo_of` gives a conversation: the events kept in the
// per-conversation backlog.
bool is_chat(const tosk_protocol::wire::WireEvent& event);

}  // namespace tosk_view::convo
