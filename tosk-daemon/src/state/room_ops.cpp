// Rooms, lobby and focus on the daemon state: the publications that follow
// their changes, invitations and room heartbeats. No lock is held while
// publishing or while awaiting another lock.
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/focus.h"
#include "tosk_daemon/state/rooms.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::state {

namespace wire = tosk_protocol::wire;
namespace payloads = tosk_protocol::wire::payloads;
using tosk_protocol::RendezvousHash;
using tosk_protocol::TransportKind;

// Returns null when no store is open for the hash.
SharedLocked<tosk_mesh::log::RoomStore> DaemonState::room_store(const RendezvousHash& hash) const {
  return room_stores.get(hash).value_or(nullptr);
}

rt::Task<void> DaemonState::set_focus(std::optional<types::FocusTarget> target) {
  co_await focus.set(target);
  publish_focus(target);
}

// Focus is published only when clear_if_room reports that it cleared a room focus.
rt::Task<void> DaemonState::clear_focus_if_room(std::string room_id) {
  // Awaited apart from the `if`: g++ 12 mishandles an awaited condition.
  const bool cleared = co_await focus.clear_if_room(std::move(room_id));
  if (cleared) publish_focus(std::nullopt);
}

void DaemonState::publish_focus(const std::optional<types::FocusTarget>& target) {
  publish_own(focus::changed_event(target));
}

rt::Task<std::optional<tosk_protocol::Convo>> DaemonState::focus_convo() {
  auto target = co_await focus.get();
  co_return focus::convo_of(target);
}

rt::Task<void> DaemonState::publish_current_lobby() {
  auto thread = co_await lobby.current_thread();
  publish_own(WireEvent(WireEvent::LobbyCurrent{payloads::LobbyCurrentData{thread}}));
}

void DaemonState::publish_room_list() {
  publish_relayed(WireEvent(WireEvent::RoomList{payloads::RoomListData{rooms.room_list()}}),
                  std::string(), TransportKind::relay_plain);
}

// The steps run in order: make the lobby active, clear its conversation's backlog so earlier lines
// are not replayed, focus its room, then publish the room list and the current lobby.
rt::Task<void> DaemonState::apply_lobby_join(lobby::LobbyKind kind, types::LobbyJoinedOpReply reply) {
  auto ids = co_await lobby.set_active(lobby::lobby_convo(kind, reply.id), std::move(reply.roster));
  backlog.clear(ids.convo_key);
  co_await set_focus(types::FocusTarget::room(ids.room_id));
  publish_room_list();
  co_await publish_current_lobby();
}

// Builds an invite whose text names the accept command and resolves its provenance as relay_sealed
// with the inviter's key, if any. The record is broadcast, and the filing that record_inbound
// writes through the pointer is returned, not_filed unless it sets another.
Filing DaemonState::file_room_invite(std::string inviter, const RendezvousHash& hash,
                                   std::optional<std::string> name, tosk_protocol::TimestampMs ts,
                                   std::optional<tosk_protocol::PeerKey> inviter_key) {
  const std::string room_id = hash_to_room_id(hash);
  wire::ev::RoomInvite invite;
  invite.room_id = room_id;
  invite.from = inviter;
  invite.name = std::move(name);
  invite.ts = ts;
  invite.text = inviter + " invited you to a private room \u2014 run `tosk room accept " + room_id +
                "` to join";
  auto prov = resolve_provenance(std::move(inviter), TransportKind::relay_sealed, inviter_key);
  Filing filing = Filing::not_filed;
  broadcast(record_inbound(WireEvent(std::move(invite)), std::move(prov), &filing));
  return filing;
}

void DaemonState::touch_mesh_heartbeat(const RendezvousHash& hash, std::string_view nick,
                                       tosk_protocol::TimestampMs now) {
  if (auto mesh = rooms.mesh_for(hash)) {
    // Only tried: a heartbeat never waits behind a long room operation.
    if (mesh->mu.try_lock()) {
      // Releases the mutex taken by try_lock when this scope ends.
      rt::AsyncMutex::Guard held(&mesh->mu);
      for (const auto& member : mesh->value.roster()) {
        if (member.nick.str() == nick) {
          last_seen.insert(member.peer_key, now);
          break;
        }
      }
    }
  }
  // Runs whether or not the roster matched, so a nick with a known key is touched even when the
  // mesh was busy.
  if (auto key = peer_key_for_nick(nick)) last_seen.insert(*key, now);
}

// Local room state goes first, then any focus on the room, and only then is RendezvousLeave queued
// to the relay.
rt::Task<void> DaemonState::teardown_room(std::string room_id, RendezvousHash hash) {
  rooms.teardown(room_id, hash);
  co_await clear_focus_if_room(std::move(room_id));
  co_await enqueue(ClientMsg(tosk_protocol::signaling::client::RendezvousLeave{hash}));
}

}  // namespace tosk_daemon::state
