#include "tosk_daemon/react/peer.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "tosk_daemon/state/rooms.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_daemon::react {

namespace {

namespace msg = tosk_protocol::peer::msg;
namespace wire_room = tosk_protocol::peer::wire_room;
namespace pl = tosk_protocol::wire::payloads;
using namespace effect;
using snapshot::ClientSnapshot;
using tosk_protocol::peer::PeerMessage;
using tosk_protocol::wire::WireEvent;

// The roster record that speaks for the sender in `room`: same nick byte for
// byte and, when the caller knows the sender's key, the same key. A nick
// alone must not make a member.
const tosk_protocol::PeerRecord* member_record(const ClientSnapshot& snap, const RendezvousHash& room,
                                               const std::string& from, const std::optional<PeerKey>& key) {
  auto it = snap.rooms.find(room);
  if (it == snap.rooms.end()) return nullptr;
  for (const auto& rec : it->second.roster) {
    if (rec.nick.str() == from && (!key || rec.peer_key == *key)) return &rec;
  }
  return nullptr;
}

struct PeerReducer {
  std::int64_t now_ms;
  const ClientSnapshot& snap;
  const std::string& from;
  const std::optional<PeerKey>& key;
  TransportKind via;
  state::RepeatedFaults& faults;
  Effects out;

  bool member(const RendezvousHash& room) const { return member_record(snap, room, from, key) != nullptr; }

  // The chat's id rides with the filing: the applier acknowledges it only
  // once the line is held, since an acknowledged line is one its sender
  // forgets.
  void operator()(msg::Chat&& m) {
    if (m.room.is<wire_room::Lobby>()) {
      // Lobby lines come from the relay, never straight from a peer.
      faults.warn("peer chat for a lobby dropped", {{"from", from}});
      return;
    }
    if (const auto* priv = m.room.get_if<wire_room::Private>()) {
      if (!member(priv->value)) {
        faults.warn("peer chat from a non-member dropped",
                  {{"from", from}, {"room", state::hash_to_room_id(priv->value)}});
        return;
      }
      out.push_back(fx::RoomChat{state::hash_to_room_id(priv->value), from, std::move(m.text), m.timestamp, key, via,
                                 m.msg_id});
      return;
    }
    pl::DmData dm;
    dm.from = from;
    dm.text = std::move(m.text);
    dm.ts = m.timestamp;
    out.push_back(fx::PublishInbound{from, WireEvent(WireEvent::Dm{std::move(dm)}), key, via, m.msg_id});
  }

  void operator()(msg::Typing&&) {}

  // Whether it counts, and what it confirms, depends on the key and on
  // what waits: the applier decides.
  void operator()(msg::Ack&& m) { out.push_back(fx::PeerAck{from, m.msg_id, key, via}); }

  void operator()(msg::Quit&&) {
    for (const auto& [room, mesh] : snap.rooms) {
      if (const auto* rec = member_record(snap, room, from, key)) {
        out.push_back(fx::RemoveRoomPeer{rec->peer_key, room});
        out.push_back(fx::PublishMeshRoster{room});
      }
    }
  }

  void operator()(msg::Heartbeat&& m) {
    if (member(m.hash)) out.push_back(fx::MeshHeartbeat{from, m.hash, m.ts});
  }

  // Only the room's creator tears it down for us: the device whose key the
  // room's Created event carries. Who registered first at the rendezvous is
  // the relay's word; any other member can only leave.
  void operator()(msg::Destroyed&& m) {
    if (member_record(snap, m.hash, from, key) == nullptr) return;
    const auto& creator = snap.rooms.find(m.hash)->second.creator;
    if (key && creator && *key == *creator) {
      out.push_back(fx::TeardownRoom{m.hash});
      return;
    }
    faults.warn("room destroy from a member who does not own it dropped",
              {{"from", from}, {"room", state::hash_to_room_id(m.hash)}});
  }

  void operator()(msg::RoomEventMsg&& m) {
    const RendezvousHash room = m.event.room;
    if (member(room)) out.push_back(fx::RecvRoomEvent{from, std::move(m.event), room, key, via});
  }

  void operator()(msg::RoomHeads&& m) {
    if (member(m.room)) out.push_back(fx::RecvRoomHeads{from, std::move(m.heads), m.room});
  }

  void operator()(msg::RoomWant&& m) {
    if (member(m.room)) out.push_back(fx::RecvRoomWant{from, std::move(m.want), std::move(m.have), m.room});
  }

  void operator()(msg::RoomEvents&& m) {
    if (member(m.room)) out.push_back(fx::RecvRoomEvents{from, std::move(m.events), m.room, key, via});
  }

  // The invitee is no member yet, so nothing to check; the sender is the
  // transport's, never the invite's own `from_nick`.
  void operator()(msg::RoomInvite&& m) {
    std::string room_id = state::hash_to_room_id(m.hash);
    std::string text =
        fmt::format("{} invited you to a private room — run `tosk room accept {}` to join", from, room_id);
    WireEvent ev(WireEvent::RoomInvite{std::move(room_id), from, std::move(m.name), now_ms, std::move(text)});
    out.push_back(fx::PublishInbound{from, std::move(ev), key, via});
  }

  // File transfer and endpoint hints belong to the tunnel manager.
  template <class M>
  void operator()(M&& m) {
    faults.warn("unhandled PeerMessage variant",
                {{"other", tosk_protocol::to_json_text(PeerMessage(std::forward<M>(m)))}});
  }
};

}  // namespace

Effects react_peer_message(std::int64_t now_ms, const ClientSnapshot& snap, std::string from, PeerMessage m,
                           const std::optional<PeerKey>& key, TransportKind via, state::RepeatedFaults& faults) {
  PeerReducer r{now_ms, snap, from, key, via, faults, {}};
  std::visit([&r](auto&& v) { r(std::move(v)); }, std::move(m.value));
  return std::move(r.out);
}

std::optional<RendezvousHash> consensus_hash(const PeerMessage& m) {
  if (const auto* chat = m.get_if<msg::Chat>()) {
    if (const auto* priv = chat->room.get_if<wire_room::Private>()) return priv->value;
    return std::nullopt;
  }
  return m.scope_room();
}

std::string_view peer_msg_kind(const PeerMessage& m) {
  static constexpr std::array<std::string_view, 19> names = {
      "Chat",  "Typing", "Ack",   "Quit",  "Heartbeat", "Destroyed", "other",     "other",      "other",     "other",
      "other", "other",  "other", "other", "RoomEvent", "RoomHeads", "RoomWant", "RoomEvents", "other"};
  return names[m.value.index()];
}

}  // namespace tosk_daemon::react
