// The frames between room members (heads, want, events) and how they travel:
// a live tunnel, else one sealed relay cast per device of the member.
#include "tosk_daemon/react/peer.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_mesh/room/host.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::rooms_sync {

namespace {

namespace log = tosk_protocol::log;
namespace msg = tosk_protocol::peer::msg;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::peer::PeerMessage;
using tosk_protocol::signaling::ClientMsg;

// Returns an empty optional when the room has no store; a store whose DAG has no heads gives an
// empty vector instead.
rt::Task<std::optional<std::vector<EventId>>> heads_of(StatePtr st, RendezvousHash room) {
  auto store = st->room_store(room);
  if (!store) co_return std::nullopt;
  auto held = co_await store->mu.lock();
  co_return store->value.dag().heads();
}

}  // namespace

// Returns a copy of the roster taken under the mesh lock. A room with no mesh gives an empty
// roster, so callers then send to no one.
rt::Task<std::vector<PeerRecord>> roster_of(StatePtr st, RendezvousHash room) {
  auto mesh = st->rooms.mesh_for(room);
  if (!mesh) co_return std::vector<PeerRecord>{};
  auto held = co_await mesh->mu.lock();
  co_return mesh->value.roster();
}

// Seals the encoded frame separately for each device found for the nick and queues one
// RelayCastToDevice per device. Returns true if at least one was queued, and false when no devices
// were found, every seal failed or the only device is our own key.
rt::Task<bool> relay_cast_peer_msg(StatePtr st, std::string nick, PeerMessage message) {
  // A verified contact's room frames go to its verified device only, as its
  // direct messages do.
  const auto devices = st->sealable_devices(nick, st->peer_keys_for_nick(nick));
  if (devices.empty()) co_return false;
  const tosk_protocol::Bytes body = tosk_protocol::encode(message);
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const std::string me = st->nick().value_or("");
  bool queued = false;
  for (const auto& device : devices) {
    // Another device of our own nick hears the room; this one does not.
    if (device == st->our_peer_key()) continue;
    auto sealed = relay_seal::seal_cast(own, me, nick, device, body);
    // A failed seal skips only that device; the other devices still get their copy.
    if (!sealed) continue;
    ClientMsg cast(client::RelayCastToDevice{nick, device, std::move(*sealed)});
    (void)co_await st->enqueue(std::move(cast));
    queued = true;
  }
  if (queued) {
    log::info("relay-cast room frame (P2P fallback)",
              {{"to", nick}, {"frame", std::string(react::peer_msg_kind(message))}});
  }
  co_return queued;
}

rt::Task<void> deliver_control_or_relay(StatePtr st, std::string nick, PeerMessage message) {
  const auto out = co_await transport::deliver_control_to(st, nick, message);
  // Any outcome short of sent_live falls back to a relay cast of the same frame.
  if (out != transport::sent_live) (void)co_await relay_cast_peer_msg(st, std::move(nick), std::move(message));
}

rt::Task<void> send_heads_to_peer(StatePtr st, std::string nick) {
  for (const auto& room : st->rooms.mesh_keys()) {
    const auto roster = co_await roster_of(st, room);
    const bool member =
        std::any_of(roster.begin(), roster.end(), [&nick](const PeerRecord& r) { return r.nick.str() == nick; });
    if (!member) continue;
    auto heads = co_await heads_of(st, room);
    if (!heads) continue;
    PeerMessage frame(msg::RoomHeads{room, std::move(*heads)});
    co_await deliver_control_or_relay(st, nick, std::move(frame));
  }
}

rt::Task<void> send_want_with_have(StatePtr st, std::vector<EventId> want, std::vector<EventId> have,
                                   std::string nick, RendezvousHash room) {
  // `want` lists the event ids asked for, and `have` carries our heads so the peer can leave out
  // what we already hold.
  PeerMessage frame(msg::RoomWant{room, std::move(want), std::move(have)});
  co_await deliver_control_or_relay(st, std::move(nick), std::move(frame));
}

rt::Task<void> send_events(StatePtr st, std::vector<RoomEvent> events, std::string nick, RendezvousHash room) {
  // Each size-limited batch goes out as its own RoomEvents frame, in input order.
  for (auto& batch : batch_events(std::move(events))) {
    PeerMessage frame(msg::RoomEvents{room, std::move(batch)});
    co_await deliver_control_or_relay(st, nick, std::move(frame));
  }
}

// Measures by fully encoding the event, so each call encodes the event once more.
std::size_t encoded_size(const RoomEvent& event) { return tosk_protocol::encode(event).size(); }

// Packs events greedily in input order and starts a new batch when the next event would push the
// total past batch_limit. An event larger than the limit still gets a batch of its own, because
// only a non-empty batch is ever closed. Example with a limit of 100 and sizes 60, 50, 120, 10:
// the batches are {60}, {50}, {120}, {10}.
std::vector<std::vector<RoomEvent>> batch_events(std::vector<RoomEvent> events, const EventSize& size) {
  std::vector<std::vector<RoomEvent>> out;
  std::vector<RoomEvent> current;
  std::size_t used = 0;
  for (auto& e : events) {
    const std::size_t n = size(e);
    if (used + n > batch_limit && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
      used = 0;
    }
    current.push_back(std::move(e));
    used += n;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace tosk_daemon::rooms_sync
