/*
 * Builds read-only views of mesh rooms for clients. A room's snapshot copies its roster and the
 * host computed from that roster, taken while the room's mesh mutex is held.
 * ClientSnapshot::capture_for walks the requested rooms one at a time and skips any with no mesh.
 * For each room it then reads the creator from the Created event at the genesis of the room
 * store's DAG, under that store's own lock. minimal carries only the nick.
 */
#include "tosk_daemon/react/snapshot.h"

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_mesh/room/host.h"
#include "tosk_protocol/room_event.h"

namespace tosk_daemon::react::snapshot {

MeshSnapshot snapshot_from_mesh(const tosk_mesh::MeshRoom& mesh) {
  MeshSnapshot out;
  // host stays empty when compute_host finds none, for example for an empty roster.
  if (auto host = tosk_mesh::host::compute_host(mesh.roster())) out.host = host->nick.str();
  out.roster = mesh.roster();
  return out;
}

// The mesh lock is held only while its roster is copied out.
rt::Task<MeshSnapshot> capture_mesh(state::rooms::SharedMesh mesh) {
  auto guard = co_await mesh->mu.lock();
  co_return snapshot_from_mesh(mesh->value);
}

ClientSnapshot ClientSnapshot::minimal(const state::DaemonState& st) {
  ClientSnapshot out;
  out.nick = st.nick();
  return out;
}

namespace {

// Gives no key when the room has no store, the DAG has no genesis, the genesis event is missing,
// or that event is not a Created one.
rt::Task<std::optional<tosk_protocol::PeerKey>> created_by(std::shared_ptr<state::DaemonState> st,
                                                          tosk_protocol::RendezvousHash room) {
  auto store = st->room_store(room);
  if (!store) co_return std::nullopt;
  auto held = co_await store->mu.lock();
  const auto& dag = store->value.dag();
  const auto genesis = dag.genesis();
  if (!genesis) co_return std::nullopt;
  const auto* created = dag.get(*genesis);
  if (created == nullptr) co_return std::nullopt;
  const auto* kind = created->kind.get_if<tosk_protocol::room_event_kind::Created>();
  if (kind == nullptr) co_return std::nullopt;
  co_return kind->peer_key;
}

}  // namespace

// Rooms without a mesh are left out of the map; a key listed twice is captured twice, and the
// later result replaces the earlier.
rt::Task<ClientSnapshot> ClientSnapshot::capture_for(std::shared_ptr<state::DaemonState> st,
                                                     std::vector<tosk_protocol::RendezvousHash> room_keys) {
  ClientSnapshot out;
  for (const auto& key : room_keys) {
    // The handle is copied out of the map first: no shard lock across the await.
    state::rooms::SharedMesh mesh = st->rooms.mesh_for(key);
    if (!mesh) continue;
    MeshSnapshot room = co_await capture_mesh(std::move(mesh));
    room.creator = co_await created_by(st, key);
    out.rooms.insert_or_assign(key, std::move(room));
  }
  out.nick = st->nick();
  co_return out;
}

}  // namespace tosk_daemon::react::snapshot
