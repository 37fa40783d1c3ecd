/*
 * Carries out the room commands for rooms named by a rendezvous hash: create, accept, leave,
 * destroy, list, and read messages or a transcript. Create and accept both get a hash, seed the
 * local mesh, entry, store and focus through start_room, and only then enqueue a RendezvousJoin to
 * the relay. Leave and destroy share end_room, which appends a final Left or Destroyed event, fans
 * it out, then archives and tears the room down. Listing, messages and transcript read a room
 * store's DAG under that store's lock. An id missing from the registry falls back to the backlog
 * for messages, or to the archive for transcripts.
 */
#include "tosk_daemon/handlers/rooms.h"

#include <fmt/format.h>

#include "tosk_daemon/handlers/send.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_mesh/room/mesh_room.h"
#include "tosk_protocol/hex.h"

namespace tosk_daemon::handlers {

namespace {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
namespace kind = tosk_protocol::room_event_kind;
using tosk_protocol::CmdResponse;
using tosk_protocol::RendezvousHash;
using tosk_protocol::signaling::ClientMsg;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Time limit handed to roundtrip for the relay's answer to RendezvousReserve in RoomNew.
constexpr std::chrono::seconds reserve_limit{10};

// Removes private_room_prefix again and again while it leads, so a doubled prefix still leaves the
// bare hex; an id without it comes back unchanged, as a view into the caller's storage.
std::string_view strip_prefixes(std::string_view id) {
  while (id.starts_with(state::private_room_prefix)) id.remove_prefix(state::private_room_prefix.size());
  return id;
}

// Mesh with this device alone, entry and open store, focus, room list: what
// creating and accepting share.
rt::Task<void> start_room(StatePtr st, tosk_protocol::PeerRecord me, RendezvousHash hash, bool create) {
  // The room id is derived from the hash, so create and accept give the same id for the same hash.
  const std::string room_id = state::hash_to_room_id(hash);
  // The mesh starts with this device's record as its only member, wrapped by make_locked on the
  // daemon executor.
  st->rooms.register_mesh(hash, state::make_locked(st->executor, tosk_mesh::MeshRoom({me})));
  // Entry named after our own nick, with an empty host, the hex hash as its code and ourselves as
  // the only roster member, stamped with now_secs.
  st->rooms.insert_entry(state::types::RoomEntry{
      .id = room_id,
      .name = me.nick.str(),
      .host = std::string(),
      .code = hash.to_hex(),
      .members = {tosk_protocol::RosterEntry{me.nick, tosk_protocol::now_secs()}},
      .last_msg_ts = std::nullopt,
      .mesh_hash = hash});
  // create is true from RoomNew and false from RoomAccept; the entry and mesh already exist when
  // the store opens.
  co_await rooms_sync::open_room(st, hash, create);
  std::optional<state::types::FocusTarget> focus = state::types::FocusTarget::room(room_id);
  // Focus moves to the new room before the room list is published.
  co_await st->set_focus(std::move(focus));
  st->publish_room_list();
}

// Needs room_id to name a private mesh, and returns require_private_mesh's error unchanged
// otherwise; with destroy set, it also needs our room signing key to match the creator's.
rt::Task<dispatch::Outcome> end_room(StatePtr st, std::string room_id, bool destroy) {
  auto mesh = st->rooms.require_private_mesh(room_id);
  if (!mesh) co_return std::unexpected(std::move(mesh.error()));
  if (destroy) {
    // Members would drop the Destroyed of anyone but the creator.
    const auto creator = co_await rooms_sync::creator_sign_key(st, mesh->hash);
    // An unknown creator key refuses destroy just as a different key does.
    if (!creator || *creator != st->room_signing_key().public_key().bytes) {
      co_return std::unexpected(cmd::CmdErr(
          "not_room_owner", fmt::format("only the creator of {} can destroy it; `tosk room leave {}` leaves it",
                                        room_id, room_id)));
    }
  }
  // Teardown below runs whatever the fanout returned, so the room is archived even when no member
  // received the last event.
  tosk_protocol::RoomEventKind last = destroy ? tosk_protocol::RoomEventKind(kind::Destroyed{})
                                              : tosk_protocol::RoomEventKind(kind::Left{});
  (void)co_await rooms_sync::append_and_fanout(st, mesh->hash, std::move(last));
  co_await rooms_sync::archive_and_teardown(st, mesh->hash);
  if (destroy) co_return CmdResponse(resp::RoomDestroyed{true, std::move(room_id)});
  co_return CmdResponse(resp::RoomLeft{std::move(room_id)});
}

}  // namespace

namespace room {

// Strips the prefixes, then needs a 16-byte hex decode; nullopt when the decode fails.
std::optional<RendezvousHash> hash_from_room_id(std::string_view id) {
  auto bytes = tosk_protocol::hex::decode<16>(strip_prefixes(id));
  if (!bytes) return std::nullopt;
  return RendezvousHash{*bytes};
}

// Puts archived_marker in front of the lines; an empty input yields just the marker.
std::vector<std::string> prepend_archived_marker(std::vector<std::string> lines) {
  lines.insert(lines.begin(), std::string(archived_marker));
  return lines;
}

}  // namespace room

// The relay reserves a chat-mode hash within reserve_limit; no room is started if the reserve
// fails, times out, or our peer record is missing.
rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomNew cmd) {
  auto me = st->peer_record_now();
  if (!me) co_return std::unexpected(std::move(me.error()));
  ClientMsg reserve(client::RendezvousReserve{tosk_protocol::ChatMode::Chat});
  auto reserved = co_await st->roundtrip<state::types::RendezvousOpReply>(std::move(reserve), reserve_limit,
                                                                          "RendezvousReserve");
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  const RendezvousHash hash = reserved->hash;
  // Held before the join goes out: the relay's roster for a room not held
  // here is ignored.
  co_await start_room(st, *me, hash, true);
  ClientMsg join(client::RendezvousJoin{hash, me->peer_key});
  (void)co_await st->enqueue(std::move(join));
  // Fails after the join was enqueued, so an error here still leaves a created and joined room.
  auto invited = co_await send::send_invite(st, std::move(cmd.nick), hash);
  // The room stays, whatever became of the invitation.
  if (!invited) co_return std::unexpected(std::move(invited.error()));
  // cap is the relay's answer to the reserve, passed through unchanged.
  co_return CmdResponse(resp::RoomCreated{state::hash_to_room_id(hash), hash.to_hex(), "chat", reserved->cap, true});
}

// Checks the length after stripping, before decoding, so a wrong length and bad hex give different
// messages: 30 hex chars fail with "expected 32-char…", 32 non-hex chars with "invalid hex".
rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomAccept cmd) {
  const std::string_view rest = strip_prefixes(cmd.room_id);
  if (rest.size() != 32) {
    co_return std::unexpected(
        cmd::CmdErr("bad_room_id", fmt::format("expected 32-char hex hash or rdz_<hash>, got: {}", rest)));
  }
  auto bytes = tosk_protocol::hex::decode<16>(rest);
  if (!bytes) co_return std::unexpected(cmd::CmdErr("bad_room_id", fmt::format("invalid hex: {}", bytes.error().display())));
  const RendezvousHash hash{*bytes};
  auto me = st->peer_record_now();
  if (!me) co_return std::unexpected(std::move(me.error()));
  // Held before the join goes out: the relay's roster for a room not held
  // here is ignored.
  co_await start_room(st, *me, hash, false);
  ClientMsg join(client::RendezvousJoin{hash, me->peer_key});
  (void)co_await st->enqueue(std::move(join));
  // The answer fills the roster through the reactor; nobody waits for it.
  ClientMsg peers(client::RendezvousPeers{hash});
  auto asking = state::enqueue_unawaited<state::types::RendezvousPeersOpReply>(*st, std::move(peers));
  (void)co_await std::move(asking);
  // Both flags are set to true without checking the join or peers request.
  co_return CmdResponse(resp::RoomAccepted{state::hash_to_room_id(hash), true, true});
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomLeave cmd) {
  return end_room(std::move(st), std::move(cmd.room_id), false);
}

rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomDestroy cmd) {
  return end_room(std::move(st), std::move(cmd.room_id), true);
}

// Items without a hash or an open store keep root_hash_short as the registry gave it.
rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomList) {
  std::vector<tosk_protocol::RoomListItem> rooms;
  for (auto item : st->rooms.room_list()) {
    const auto hash = st->rooms.room_id_to_hash(item.id);
    if (auto store = hash ? st->room_store(*hash) : nullptr) {
      // held is released at the end of this block, so only one store is locked at a time.
      auto held = co_await store->mu.lock();
      // Keeps the first 12 hex characters, which are the first 6 bytes of the root hash.
      item.root_hash_short = tosk_protocol::hex::encode(store->value.dag().root_hash()).substr(0, 12);
    }
    rooms.push_back(std::move(item));
  }
  co_return CmdResponse(resp::RoomList{std::move(rooms)});
}

// A registry room with no open store answers with no events; an id the registry doesn't know is
// looked up in the backlog under the text as typed.
rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomMessages cmd) {
  tosk_protocol::wire::EventList events;
  if (const auto hash = st->rooms.room_id_to_hash(cmd.room_id)) {
    if (auto store = st->room_store(*hash)) {
      // Recomputed from the hash, so a prefixed spelling of the id still gives the id and label
      // the registry uses.
      const std::string id = state::hash_to_room_id(*hash);
      const std::string label = st->rooms.room_label_for(id);
      auto held = co_await store->mu.lock();
      const auto& dag = store->value.dag();
      const auto order = dag.linearize();
      events = rooms_sync::transcript_events(*st, dag, order, id, label);
    }
  } else {
    for (auto& r : st->backlog.for_key(cmd.room_id)) events.push_back(std::move(r.event));
  }
  // A room's long lines must not make its history unanswerable: the newest
  // that fit one frame, and a notice of what was left out.
  std::size_t frame_room = ipc::listing_budget;
  if (const auto dropped = ipc::keep_newest_fitting(events, frame_room); dropped > 0) {
    events.insert(events.begin(), ipc::trimmed_notice(dropped));
  }
  co_return CmdResponse(resp::RoomMessages{std::move(cmd.room_id), std::move(events)});
}

// An id that neither the registry holds nor decodes as a hash, or a registry room with no store,
// answers with an empty transcript rather than an error.
rt::Task<dispatch::Outcome> handle(StatePtr st, c::RoomTranscript cmd) {
  rooms_sync::Transcript t;
  if (const auto hash = st->rooms.room_id_to_hash(cmd.room_id)) {
    if (auto store = st->room_store(*hash)) {
      auto held = co_await store->mu.lock();
      t = rooms_sync::transcript_of(store->value.dag());
    }
  } else if (const auto archived = room::hash_from_room_id(cmd.room_id)) {
    t = rooms_sync::transcript_archived(*st, *archived);
    // Empty root_hash means nothing was archived, so no marker is added.
    if (!t.root_hash.empty()) t.lines = room::prepend_archived_marker(std::move(t.lines));
  }
  co_return CmdResponse(resp::RoomTranscript{std::move(cmd.room_id), std::move(t.root_hash), std::move(t.lines)});
}

}  // namespace tosk_daemon::handlers
