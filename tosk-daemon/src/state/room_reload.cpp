/*
 * Reopens rooms whose transcripts are on disk when the daemon starts. For each stored room not
 * already open, it loads the store and registers a mesh that holds only this device's record. It
 * adds a room entry hosted by this nick, then queues a rendezvous join followed by a peers request
 * that nobody awaits. Nothing happens without a current peer record, and the room list is
 * published once, after the loop.
 */
#include "tosk_daemon/state/room_reload.h"

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_daemon/state/rooms.h"
#include "tosk_mesh/room/mesh_room.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/signaling/client.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::rooms_sync {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using tosk_mesh::log::RoomStore;
using tosk_protocol::signaling::ClientMsg;

rt::Task<void> reload_rooms(std::shared_ptr<state::DaemonState> st) {
  auto me = st->peer_record_now();
  // Without this device's own record no mesh or roster entry can be built.
  if (!me) co_return;

  auto metas = RoomStore::scan(st->rooms_dir);
  if (!metas) {
    log::warn("failed to scan room transcripts at startup", {{"error", metas.error().message()}});
    co_return;
  }
  if (metas->empty()) co_return;

  for (const auto& meta : *metas) {
    // Already open: this device created or accepted it since start-up.
    if (st->rooms.mesh_for(meta.room) || st->room_store(meta.room)) continue;
    auto loaded = RoomStore::load(st->rooms_dir, meta.room);
    if (!loaded) {
      log::warn("failed to load a room transcript at startup", {{"error", loaded.error().message()}});
      continue;
    }
    // Loaded without error but with nothing to open: skipped without a warning.
    if (!*loaded) continue;
    auto& room = **loaded;
    if (room.truncated != 0 || room.rejected != 0) {
      log::warn("recovered a room transcript with a damaged tail",
                {{"truncated", room.truncated}, {"skipped", room.rejected}});
    }

    const std::string room_id = state::hash_to_room_id(meta.room);
    // The mesh starts with only this device, and the other members arrive through the peers
    // answer.
    st->rooms.register_mesh(meta.room, state::make_locked(st->executor, tosk_mesh::MeshRoom({*me})));
    st->rooms.insert_entry(state::types::RoomEntry{
        .id = room_id,
        .name = std::nullopt,
        .host = me->nick.str(),
        .code = meta.room_id,
        .members = {tosk_protocol::RosterEntry{me->nick, tosk_protocol::now_secs()}},
        .last_msg_ts = std::nullopt,
        .mesh_hash = meta.room});
    st->room_stores.insert(meta.room, state::make_locked(st->executor, std::move(room.store)));

    // The join is queued before the peers request.
    co_await st->enqueue(ClientMsg(client::RendezvousJoin{meta.room, me->peer_key}));
    // The answer fills the roster through the reactor; nobody waits for it.
    ClientMsg peers(client::RendezvousPeers{meta.room});
    auto asking = state::enqueue_unawaited<state::types::RendezvousPeersOpReply>(*st, std::move(peers));
    (void)co_await std::move(asking);
  }

  log::info("reloaded persisted room transcripts");
  // Reached whenever the scan found at least one room, even if every room was skipped.
  st->publish_room_list();
}

}  // namespace tosk_daemon::rooms_sync
