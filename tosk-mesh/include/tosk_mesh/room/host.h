// The room host every member derives on its own from the roster, and the
// millisecond clock of roster stamps, peer liveness and local room events.
// Pure functions and the system clock; thread-safe.
#pragma once

#include <optional>
#include <span>

#include "tosk_protocol/roster.h"
#include "tosk_protocol/time.h"

namespace tosk_mesh::host {

// The record with the smallest (registered_ts, peer_key), the first of exact
// duplicates; none for an empty roster. The same rule as the board lobbies'
// host election, so on a roster kept by MeshRoom it is the first record.
std::optional<tosk_protocol::PeerRecord> compute_host(std::span<const tosk_protocol::PeerRecord> roster);

// Unix time in milliseconds; 0 before 1970.
tosk_protocol::TimestampMs now_ms();

}  // namespace tosk_mesh::host
