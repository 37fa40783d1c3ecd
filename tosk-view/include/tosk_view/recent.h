// The past events of a snapshot as the readers that count them take them.
// The daemon keeps each conversation's delivery confirmations among its past
// events for the event stream's look back (`tosk events --no-follow`); every
// other reader of a snapshot (its summary, its scripted forms, the agents')
// takes it without them. Pure; thread-safe.
#pragma once

#include "tosk_protocol/event.h"
#include "tosk_protocol/records_status.h"

namespace tosk_view::recent {

// A delivery confirmation: shown by the event stream alone.
bool stream_only(const tosk_protocol::wire::WireEvent& event);

// Drops those events, and a conversation left with none of its own.
void drop_stream_only(tosk_protocol::SnapshotResponse& snapshot);

}  // namespace tosk_view::recent
