// What the peer message reducer may read of local state: the nick and a copy
// of the rosters of the rooms a message concerns. A snapshot owns its copies
// and never refers back to a live room, so a reducer may hold it while the
// room changes. Plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/state/rooms.h"
#include "tosk_mesh/room/mesh_room.h"
#include "tosk_protocol/roster.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react::snapshot {

// One private room as it stood when captured.
struct MeshSnapshot {
  std::vector<tosk_protocol::PeerRecord> roster;  // in the room's own order
  std::optional<std::string> host;                // the elected host's nick
  // The device key the room's Created event carries: its creator's, the one
  // device whose teardown counts. None while the graph has no Created.
  std::optional<tosk_protocol::PeerKey> creator;
  friend bool operator==(const MeshSnapshot&, const MeshSnapshot&) = default;
};

struct ClientSnapshot {
  std::optional<std::string> nick;
  std::unordered_map<tosk_protocol::RendezvousHash, MeshSnapshot, state::rooms::RoomKeyHash> rooms;

  // The nick alone; no rooms.
  static ClientSnapshot minimal(const state::DaemonState& st);
  // One snapshot per listed room the daemon holds (others are left out; a
  // key listed twice keeps the later one), with its creator from the room's
  // transcript, then the nick. Holds one room's lock at a time, only for the
  // copy.
  static rt::Task<ClientSnapshot> capture_for(std::shared_ptr<state::DaemonState> st,
                                              std::vector<tosk_protocol::RendezvousHash> room_keys);
};

MeshSnapshot snapshot_from_mesh(const tosk_mesh::MeshRoom& mesh);
rt::Task<MeshSnapshot> capture_mesh(state::rooms::SharedMesh mesh);

}  // namespace tosk_daemon::react::snapshot
