// The applier's effects on other devices and private rooms: control messages
// to peers, rosters kept in step with the relay, member heartbeats, room
// chat, the room event graph from peers, and room frames that came as sealed
// relay casts. Each runs inside `apply_effect`, reports nothing to its caller
// and holds one room lock at a time, never across a send.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
enum class Filing : std::uint8_t;
}  // namespace tosk_daemon::state

namespace tosk_daemon::react {

using RoomStatePtr = std::shared_ptr<state::DaemonState>;

// The relay listed a room's peers: roster, entry members and roster event,
// then heartbeat and heads to every other device.
rt::Task<void> sync_mesh_peers_from_relay(RoomStatePtr st, effect::fx::SyncMeshPeersFromRelay e);
// Tunnel only; never through the relay.
rt::Task<void> send_mesh_heartbeat(RoomStatePtr st, tosk_protocol::PeerRecord peer, effect::RendezvousHash room);
// The entry's members become the roster's nicks, first record of each nick.
void sync_room_entry_members(state::DaemonState& st, const effect::RendezvousHash& room,
                             std::span<const tosk_protocol::PeerRecord> roster);
rt::Task<void> publish_mesh_roster(RoomStatePtr st, effect::RendezvousHash room);
// Files the line in the inbox and publishes it; what became of the filing.
state::Filing publish_room_chat(state::DaemonState& st, effect::fx::RoomChat e);

// A sealed room frame from the relay: opened on the cast channel, checked
// against replays and against the room's roster, then reduced and applied.
rt::Task<void> recv_sealed_cast(RoomStatePtr st, effect::fx::RecvSealedCast e);

}  // namespace tosk_daemon::react

namespace tosk_daemon::rooms_sync {

rt::Task<void> recv_event(std::shared_ptr<state::DaemonState> st, react::effect::fx::RecvRoomEvent e);
rt::Task<void> recv_events(std::shared_ptr<state::DaemonState> st, react::effect::fx::RecvRoomEvents e);
rt::Task<void> recv_heads(std::shared_ptr<state::DaemonState> st, react::effect::fx::RecvRoomHeads e);
rt::Task<void> recv_want(std::shared_ptr<state::DaemonState> st, react::effect::fx::RecvRoomWant e);

}  // namespace tosk_daemon::rooms_sync
