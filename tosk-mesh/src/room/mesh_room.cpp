/*
 * Holds a room's roster sorted by registration time, then by peer key bytes. Both the constructor
 * and set_roster sort the records they take. remove_peer erases every record with the key and
 * keeps the rest in order, so it needs no re-sort.
 */
#include "tosk_mesh/room/mesh_room.h"

#include <algorithm>
#include <tuple>

namespace tosk_mesh {

using tosk_protocol::PeerRecord;

MeshRoom::MeshRoom(std::vector<PeerRecord> roster) : roster_(std::move(roster)) {
  sort_roster(roster_);
}

void MeshRoom::set_roster(std::vector<PeerRecord> roster) {
  roster_ = std::move(roster);
  sort_roster(roster_);
}

void MeshRoom::remove_peer(const tosk_protocol::PeerKey& peer_key) {
  std::erase_if(roster_, [&](const PeerRecord& r) { return r.peer_key == peer_key; });
}

void MeshRoom::sort_roster(std::vector<PeerRecord>& roster) {
  // Stable: every device keeps exact duplicates in the order the relay gave.
  std::stable_sort(roster.begin(), roster.end(), [](const PeerRecord& a, const PeerRecord& b) {
    return std::tie(a.registered_ts, a.peer_key.bytes) < std::tie(b.registered_ts, b.peer_key.bytes);
  });
}

}  // namespace tosk_mesh
