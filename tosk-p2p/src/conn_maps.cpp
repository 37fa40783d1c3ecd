/*
 * Indexes live connections three ways: by id to the ConnHandle that feeds the connection's task,
 * by peer key to an ordered list of connection ids, and by id to the queue identity recorded when
 * its session came up. Queue identities let a closing task touch only the entries it installed,
 * since an id may by then map to a newer handle. Lookups for a peer prefer the id at the back of
 * its list.
 */
#include "tosk_p2p/conn_maps.h"

#include <algorithm>
#include <cstring>

namespace tosk_p2p {

using tosk_protocol::PeerKey;

std::size_t PeerKeyHash::operator()(const PeerKey& k) const {
  // Keys are uniformly random; their first bytes hash well enough.
  std::size_t h = 0;
  // Uses the first sizeof(std::size_t) key bytes as the hash, which is 8 on a 64-bit platform.
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

void ConnMaps::insert(std::uint64_t conn_id, ConnHandle handle) { by_id_.insert(conn_id, std::move(handle)); }

bool ConnMaps::insert_new(std::uint64_t conn_id, ConnHandle handle) {
  return by_id_.insert_if_absent(conn_id, std::move(handle));
}

void ConnMaps::add_peer(const PeerKey& key, std::uint64_t conn_id) {
  by_peer_.update(key, [&](std::vector<std::uint64_t>& ids) {
    // Moving the id to the back makes it the first one cmd_for_peer tries; a repeat call only
    // reorders.
    std::erase(ids, conn_id);
    ids.push_back(conn_id);
  });
}

void ConnMaps::add_peer_behind(const PeerKey& key, std::uint64_t conn_id) {
  by_peer_.update(key, [&](std::vector<std::uint64_t>& ids) {
    // The id goes in at the front, the last choice, and an id already listed keeps its place.
    if (std::find(ids.begin(), ids.end(), conn_id) == ids.end()) ids.insert(ids.begin(), conn_id);
  });
}

void ConnMaps::remove(std::uint64_t conn_id, const std::optional<PeerKey>& key, const void* queue_id) {
  bool ours = true;
  // The dropped handle leaves the map's lock before it is destroyed.
  std::optional<ConnHandle> dropped;
  by_id_.retain(conn_id, [&](ConnHandle& h) {
    // A null queue_id removes whatever handle is there. Otherwise a handle from another queue is
    // kept and nothing else is touched.
    if (queue_id && h.queue_id() != queue_id) {
      ours = false;
      return true;
    }
    dropped = std::move(h);
    return false;
  });
  if (!ours) return;
  up_.erase(conn_id);
  if (!key) return;
  by_peer_.retain(*key, [&](std::vector<std::uint64_t>& ids) {
    std::erase(ids, conn_id);
    // Returning false drops the key once its last id is gone.
    return !ids.empty();
  });
}

void ConnMaps::mark_up(std::uint64_t conn_id, const void* queue_id) { up_.insert(conn_id, queue_id); }

void ConnMaps::drop_all_handles() {
  // The copies keep every handle alive past the map's locks.
  const auto held = by_id_.snapshot();
  by_id_.clear();
  up_.clear();
}

std::optional<ConnHandle> ConnMaps::get(std::uint64_t conn_id) const { return by_id_.get(conn_id); }

std::optional<ConnHandle> ConnMaps::cmd_for_peer(const PeerKey& key) const {
  auto ids = by_peer_.get(key);
  if (!ids) return std::nullopt;
  // Newest first; ids whose handle is gone are skipped.
  for (auto it = ids->rbegin(); it != ids->rend(); ++it)
    if (auto h = by_id_.get(*it)) return h;
  return std::nullopt;
}

bool ConnMaps::session_for_peer(const PeerKey& key) const {
  auto ids = by_peer_.get(key);
  if (!ids) return false;
  return std::any_of(ids->begin(), ids->end(), [&](std::uint64_t id) {
    const auto up = up_.get(id);
    const auto handle = by_id_.get(id);
    // The handle must still belong to the queue recorded by mark_up, so an id now mapped to a
    // different queue does not count as up.
    return up && handle && handle->queue_id() == *up;
  });
}

}  // namespace tosk_p2p
