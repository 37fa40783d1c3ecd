// Room events as clients and transcripts see them, and the trust they are
// shown with.
#include <fmt/format.h>

#include <algorithm>

#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/peer_keys.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::rooms_sync {

namespace {

namespace log = tosk_protocol::log;
namespace kind = tosk_protocol::room_event_kind;
namespace pl = tosk_protocol::wire::payloads;
using tosk_protocol::Trust;
using tosk_protocol::wire::WireEvent;

WireEvent notice(std::string code, std::string text) {
  return WireEvent(WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}});
}

// The relay vouches for nick and peer key, nothing ties the peer key to a
// signing key: a peer's event counts as signed by its author only when no
// other key claims the same member, and the relay's roster lists that member
// or the key is the one a checked prekey grant pinned for that device.
bool binding_trusted(const state::DaemonState& st, const Accepted& a, std::span<const PeerRecord> roster) {
  if (!a.binding || a.shared_binding) return false;
  const auto& b = *a.binding;
  // Whatever the roster says, a verified member is their verified key.
  if (!st.speaks_for(b.nick, b.peer_key)) return false;
  const bool listed = std::any_of(roster.begin(), roster.end(), [&b](const PeerRecord& r) {
    return r.nick.str() == b.nick && r.peer_key == b.peer_key;
  });
  if (listed) return true;
  const auto pinned = st.pinned_sign_key(b.nick, b.peer_key);
  return pinned && *pinned == a.event.sender_sign_key;
}

void announce_conflict(state::DaemonState& st, const RendezvousHash& room, const Accepted& a) {
  const std::string id = state::hash_to_room_id(room);
  if (!st.room_conflict_notices.insert_if_absent(
          fmt::format("{}:{}", room.to_hex(), tosk_protocol::hex::encode(a.event.sender_sign_key)), {})) {
    return;
  }
  log::warn("room member could not be verified", {{"room", id}, {"nick", a.author}});
  st.publish_own(notice("room_member_conflict",
                        fmt::format("events from {} in {} cannot be tied to that member's device; "
                                    "they are shown unverified",
                                    a.author, id)));
}

// The name an accepted event is shown under. A device bound to a nick it
// cannot speak for (a verified member's nick on a device the relay added)
// is named beside the nick, so that no view passes its lines off as the
// member's.
std::string shown_author(const state::DaemonState& st, std::string_view author,
                         const tosk_mesh::dag::MemberBinding* binding) {
  if (binding == nullptr || st.speaks_for(binding->nick, binding->peer_key)) return std::string(author);
  return fmt::format("{} (unverified device {}\u2026)", author,
                     state::peer_keys::fingerprint_of(binding->peer_key.to_hex()));
}

}  // namespace

WireEvent event_to_wire(const RoomEvent& event, std::string_view author, const std::string& room_id,
                        const std::string& label) {
  const std::string who(author);
  if (const auto* m = event.kind.get_if<kind::Message>()) {
    return WireEvent(WireEvent::PeerMessage{pl::PeerMessageData{room_id, label, who, m->text, event.ts, 0}});
  }
  if (event.kind.is<kind::Created>()) return notice("room_created", fmt::format("{} created the room", who));
  if (event.kind.is<kind::Joined>()) return notice("room_joined", fmt::format("{} joined", who));
  if (event.kind.is<kind::Left>()) return notice("room_left", fmt::format("{} left", who));
  return notice("room_destroyed", fmt::format("{} destroyed the room", who));
}

std::string transcript_line(const RoomEvent& event, std::string_view author) {
  if (const auto* m = event.kind.get_if<kind::Message>()) return fmt::format("{}: {}", author, m->text);
  if (event.kind.is<kind::Created>()) return fmt::format("* {} created the room", author);
  if (event.kind.is<kind::Joined>()) return fmt::format("* {} joined", author);
  if (event.kind.is<kind::Left>()) return fmt::format("* {} left", author);
  return fmt::format("* {} destroyed the room", author);
}

std::vector<WireEvent> transcript_events(const state::DaemonState& st, const tosk_mesh::dag::RoomDag& dag,
                                         std::span<const RoomEvent* const> events, const std::string& room_id,
                                         const std::string& label) {
  std::vector<WireEvent> out;
  out.reserve(events.size());
  for (const auto* e : events) {
    const std::string who = shown_author(st, dag.author(*e), dag.member(e->sender_sign_key));
    out.push_back(event_to_wire(*e, who, room_id, label));
  }
  return out;
}

Transcript transcript_of(const tosk_mesh::dag::RoomDag& dag) {
  Transcript t;
  t.root_hash = tosk_protocol::hex::encode(dag.root_hash());
  for (const auto* e : dag.linearize()) t.lines.push_back(transcript_line(*e, dag.author(*e)));
  return t;
}

Transcript transcript_archived(const state::DaemonState& st, const RendezvousHash& room) {
  auto loaded = tosk_mesh::log::RoomStore::load_archived(st.rooms_dir, room);
  if (!loaded) {
    log::warn("transcript: failed to read archived room", {{"error", loaded.error().message()}});
    return {};
  }
  if (!*loaded) return {};
  return transcript_of((*loaded)->store.dag());
}

rt::Task<void> publish_all(StatePtr st, RendezvousHash room, std::vector<Accepted> events,
                           TransportKind transport) {
  if (events.empty()) co_return;
  const std::string room_id = state::hash_to_room_id(room);
  const std::string label = st->rooms.room_label_for(room_id);
  std::vector<PeerRecord> roster;
  if (transport != TransportKind::local) roster = co_await roster_of(st, room);
  for (const auto& a : events) {
    const std::string who = shown_author(*st, a.author, a.binding ? &*a.binding : nullptr);
    auto prov = st->resolve_provenance(who, transport, std::nullopt);
    const bool trusted = transport == TransportKind::local || binding_trusted(*st, a, roster);
    prov.trust = trusted ? Trust::signed_ : Trust::unverified;
    if (!trusted) announce_conflict(*st, room, a);
    st->broadcast(st->record_inbound(event_to_wire(a.event, who, room_id, label), std::move(prov)));
  }
  (void)st->rooms.set_last_msg_ts(room_id, events.back().event.ts);
}

}  // namespace tosk_daemon::rooms_sync
