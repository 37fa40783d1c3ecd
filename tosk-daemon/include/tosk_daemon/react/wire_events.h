// The roster client events (`WireEvent::Roster`, mode chat) that reducers and
// the applier build for private rooms and relay lobbies. Members keep the
// input order. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "tosk_protocol/event.h"
#include "tosk_protocol/roster.h"

namespace tosk_daemon::react::wire_events {

// Room id "rdz_…", the elected host (none for an empty list), no name.
tosk_protocol::wire::WireEvent mesh_roster_wire_event(const tosk_protocol::RendezvousHash& room,
                                                      const std::vector<tosk_protocol::PeerRecord>& peers);
// Room id "#N"; never a host or a name.
tosk_protocol::wire::WireEvent lobby_roster_wire_event(std::int64_t thread_id,
                                                       std::vector<tosk_protocol::RosterEntry> roster);
// Room id "c#N"; never a host or a name.
tosk_protocol::wire::WireEvent cohort_lobby_roster_wire_event(std::int64_t cohort_id,
                                                              std::vector<tosk_protocol::RosterEntry> roster);

std::vector<tosk_protocol::wire::payloads::RosterMember> roster_members(
    std::vector<tosk_protocol::RosterEntry> roster);

}  // namespace tosk_daemon::react::wire_events
