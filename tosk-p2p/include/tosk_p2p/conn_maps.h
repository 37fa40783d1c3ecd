// Where datagrams and payloads find their connection: conn id → handle,
// peer key → the ids of every live connection of that key, newest last, and
// which ids have finished their handshake. Each operation is one step on one
// sharded map; nothing is held across a wait. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tosk_protocol/ids.h"
#include "tosk_rt/sharded_map.h"
#include "tosk_p2p/conn_queue.h"

namespace tosk_p2p {

struct PeerKeyHash {
  std::size_t operator()(const tosk_protocol::PeerKey& k) const;
};

class ConnMaps {
 public:
  // Enters or replaces the handle of `conn_id`; a replaced handle is dropped.
  void insert(std::uint64_t conn_id, ConnHandle handle);
  // Enters only when the id is free; false when another connection holds it.
  bool insert_new(std::uint64_t conn_id, ConnHandle handle);
  // Makes `conn_id` the newest connection of `key`.
  void add_peer(const tosk_protocol::PeerKey& key, std::uint64_t conn_id);
  // Enters `conn_id` as the oldest connection of `key`: chosen only when the
  // key has no other. An id already entered keeps its place.
  void add_peer_behind(const tosk_protocol::PeerKey& key, std::uint64_t conn_id);
  // The connection of `queue_id` under `conn_id` finished its handshake. The
  // mark names its queue: a newer connection that took the id is not up by it.
  void mark_up(std::uint64_t conn_id, const void* queue_id);
  // Removes the id's handle, its session mark, and the id from `key`'s list. With `queue_id`,
  // a handle that belongs to another queue (a newer connection that took the
  // id) is left alone.
  void remove(std::uint64_t conn_id, const std::optional<tosk_protocol::PeerKey>& key,
              const void* queue_id = nullptr);
  // Drops every handle: each connection then sees its commands end. The
  // handles are destroyed outside the map's locks.
  void drop_all_handles();
  // Whether any key still has a live connection entered.
  bool any_peer() const { return by_peer_.size() > 0; }
  std::optional<ConnHandle> get(std::uint64_t conn_id) const;
  // The newest live connection of `key`.
  std::optional<ConnHandle> cmd_for_peer(const tosk_protocol::PeerKey& key) const;
  // Whether a live connection of `key` has its session up.
  bool session_for_peer(const tosk_protocol::PeerKey& key) const;

 private:
  tosk_rt::ShardedMap<std::uint64_t, ConnHandle> by_id_;
  tosk_rt::ShardedMap<std::uint64_t, const void*> up_;  // id -> the queue whose session is up
  tosk_rt::ShardedMap<tosk_protocol::PeerKey, std::vector<std::uint64_t>, PeerKeyHash> by_peer_;
};

}  // namespace tosk_p2p
