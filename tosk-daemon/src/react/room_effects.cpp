#include "tosk_daemon/react/room_effects.h"

#include <algorithm>

#include "tosk_daemon/react/apply.h"
#include "tosk_daemon/react/open_refusal.h"
#include "tosk_daemon/react/peer.h"
#include "tosk_daemon/react/snapshot.h"
#include "tosk_daemon/react/wire_events.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

namespace {

namespace log = tosk_protocol::log;
namespace msg = tosk_protocol::peer::msg;
namespace pl = tosk_protocol::wire::payloads;
using tosk_protocol::peer::PeerMessage;
using tosk_protocol::wire::WireEvent;

// A room frame must come from a device the room's roster lists under the
// nick the relay names; any member could otherwise speak with another
// member's nick.
bool sealed_by_member(const snapshot::ClientSnapshot& snap, const effect::RendezvousHash& room,
                      const std::string& from, const tosk_protocol::PeerKey& sender) {
  auto it = snap.rooms.find(room);
  if (it == snap.rooms.end()) return false;
  const auto& roster = it->second.roster;
  return std::any_of(roster.begin(), roster.end(), [&](const tosk_protocol::PeerRecord& r) {
    return r.nick.str() == from && r.peer_key == sender;
  });
}

}  // namespace

rt::Task<void> sync_mesh_peers_from_relay(RoomStatePtr st, effect::fx::SyncMeshPeersFromRelay e) {
  const auto own = st->our_peer_key();
  // A relay can send rosters of any room: one this device does not hold is
  // neither kept, nor published, nor sent to.
  auto mesh = st->rooms.mesh_for(e.room);
  if (!mesh) co_return;
  {
    auto held = co_await mesh->mu.lock();
    mesh->value.set_roster(e.peers);
  }
  sync_room_entry_members(*st, e.room, e.peers);
  st->publish_relayed(wire_events::mesh_roster_wire_event(e.room, e.peers), std::string(),
                      tosk_protocol::TransportKind::relay_plain);
  for (const auto& peer : e.peers) {
    if (peer.peer_key == own) continue;
    co_await send_mesh_heartbeat(st, peer, e.room);
    co_await rooms_sync::send_heads_to_peer(st, peer.nick.str());
  }
}

rt::Task<void> send_mesh_heartbeat(RoomStatePtr st, tosk_protocol::PeerRecord peer, effect::RendezvousHash room) {
  // Handed to the tunnel layer only: presence is never cast through the relay.
  // To the listed device's own key, not the one known for the nick: two
  // devices under one nick each get theirs.
  auto tunnels = st->tunnels.get();
  if (!tunnels) co_return;
  const PeerMessage beat(msg::Heartbeat{room, tosk_mesh::host::now_ms()});
  tosk_protocol::Bytes encoded = tosk_protocol::encode(beat);
  auto t = *tunnels;
  auto sending = t->try_send_strict(st, peer.peer_key, peer.nick.str(), std::move(encoded));
  (void)co_await std::move(sending);
}

void sync_room_entry_members(state::DaemonState& st, const effect::RendezvousHash& room,
                             std::span<const tosk_protocol::PeerRecord> roster) {
  const auto now = tosk_protocol::now_secs();
  std::vector<tosk_protocol::RosterEntry> members;
  for (const auto& rec : roster) {
    const bool seen = std::any_of(members.begin(), members.end(),
                                  [&rec](const tosk_protocol::RosterEntry& m) { return m.nick == rec.nick; });
    if (!seen) members.push_back(tosk_protocol::RosterEntry{rec.nick, now});
  }
  (void)st.rooms.set_members(state::hash_to_room_id(room), std::move(members));
}

rt::Task<void> publish_mesh_roster(RoomStatePtr st, effect::RendezvousHash room) {
  auto mesh = st->rooms.mesh_for(room);
  if (!mesh) co_return;
  std::vector<tosk_protocol::PeerRecord> roster;
  {
    auto held = co_await mesh->mu.lock();
    roster = mesh->value.roster();
  }
  st->publish_relayed(wire_events::mesh_roster_wire_event(room, roster), std::string(),
                      tosk_protocol::TransportKind::relay_plain);
}

state::Filing publish_room_chat(state::DaemonState& st, effect::fx::RoomChat e) {
  const std::string label = st.rooms.room_label_for(e.room_id);
  (void)st.rooms.set_last_msg_ts(e.room_id, e.ts);
  auto prov = st.resolve_provenance(e.from, e.transport, e.key);
  WireEvent event(WireEvent::PeerMessage{pl::PeerMessageData{e.room_id, label, e.from, std::move(e.text), e.ts, 0}});
  state::Filing filed = state::Filing::not_filed;
  st.broadcast(st.record_inbound(std::move(event), std::move(prov), &filed));
  return filed;
}

rt::Task<void> recv_sealed_cast(RoomStatePtr st, effect::fx::RecvSealedCast e) {
  // Known before opening, as direct messages are: a replay costs no
  // decryption.
  if (st->sealed_nonce_seen(e.sealed.sender_key.bytes, e.sealed.nonce)) {
    st->remote_faults.warn("dropping a replayed sealed cast", {{"from", e.from}});
    co_return;
  }
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const relay_seal::Recipient me{st->nick().value_or(""), st->our_peer_key()};
  auto opened = relay_seal::open_checked(own, *st->prekeys, me, e.from, tosk_protocol::SealedChannel::Cast, e.sealed);
  if (!opened) {
    log_refusal(st->remote_faults, opened.error(), e.from);
    st->remote_faults.warn("relay cast rejected (undecryptable, or its envelope did not match)", {{"from", e.from}});
    co_return;
  }
  // The relay names the sender and anyone can seal: nothing of a key that
  // cannot speak for that nick counts, no line, no acknowledgement.
  if (!st->accepts_line_from(e.from, e.sealed.sender_key)) co_return;
  auto message = tosk_protocol::decode<PeerMessage>(opened->body);
  if (!message) {
    st->remote_faults.warn("relay cast payload was not a PeerMessage",
                           {{"from", e.from}, {"error", std::string(tosk_protocol::display(message.error()))}});
    co_return;
  }
  log::info("recv room frame via relay (not P2P)", {{"from", e.from}, {"frame", std::string(peer_msg_kind(*message))}});
  snapshot::ClientSnapshot snap;
  if (auto room = consensus_hash(*message)) {
    std::vector<effect::RendezvousHash> keys{*room};
    snap = co_await snapshot::ClientSnapshot::capture_for(st, std::move(keys));
    if (!sealed_by_member(snap, *room, e.from, e.sealed.sender_key)) {
      st->remote_faults.warn("relay cast from a device not on the room's roster dropped",
                             {{"from", e.from}, {"room", state::hash_to_room_id(*room)}});
      co_return;
    }
  } else {
    snap = snapshot::ClientSnapshot::minimal(*st);
  }
  // Only now, with its sender and its body checked, does the cast take room
  // in the replay history: junk sealed by any key costs nothing there.
  if (!st->note_sealed_nonce(e.sealed.sender_key.bytes, e.sealed.nonce)) co_return;
  // The envelope names the sender's device: a teardown counts only from the
  // creator's, an acknowledgement only from one that speaks for the nick.
  auto effects = react_peer_message(tosk_protocol::now_ms(), snap, e.from, std::move(*message), e.sealed.sender_key,
                                    tosk_protocol::TransportKind::relay_sealed, st->remote_faults);
  co_await apply(st, std::move(effects));
}

}  // namespace tosk_daemon::react
