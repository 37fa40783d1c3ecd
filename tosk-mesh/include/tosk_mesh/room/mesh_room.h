// The live membership of one private room: the members the relay lists for
// the room's rendezvous point, kept in one fixed order on every device so
// every member derives the same host on its own.
//
// No lock of its own: the daemon keeps it behind an async mutex, and readers
// copy what they need before any network send.
#pragma once

#include <span>
#include <vector>

#include "tosk_protocol/ids.h"
#include "tosk_protocol/roster.h"

namespace tosk_mesh {

class MeshRoom {
 public:
  // Takes the roster over and sorts it.
  explicit MeshRoom(std::vector<tosk_protocol::PeerRecord> roster);

  // Replaces the whole roster, then sorts it.
  void set_roster(std::vector<tosk_protocol::PeerRecord> roster);
  // Removes every record with that key, keeping the order of the rest; an
  // absent key changes nothing.
  void remove_peer(const tosk_protocol::PeerKey& peer_key);

  // Ascending by (registered_ts as a signed number, peer_key bytes); records
  // equal in both keep the order they were given in. Duplicates are kept.
  const std::vector<tosk_protocol::PeerRecord>& roster() const { return roster_; }

  // Stable sort by (registered_ts, peer_key).
  static void sort_roster(std::vector<tosk_protocol::PeerRecord>& roster);

 private:
  std::vector<tosk_protocol::PeerRecord> roster_;
};

}  // namespace tosk_mesh
