// How many responder connections strangers' first messages may create: at
// most `per_key` live at once for one initiator key and `total` in all. Each
// connection pins its buffers until its silence limit, so without a bound
// one admitted key could open connections until memory runs out. A slot is
// held by the connection task and given back when its handle is dropped.
// Thread-safe; shared by reference counting with the slots it hands out.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tosk_protocol/ids.h"
#include "tosk_p2p/conn_maps.h"

namespace tosk_p2p {

class ResponderSlots : public std::enable_shared_from_this<ResponderSlots> {
 public:
  ResponderSlots(std::size_t per_key, std::size_t total) : per_key_(per_key), total_(total) {}

  // A slot for one more responder of `key`, or null when the key or the
  // whole is at its limit.
  std::shared_ptr<void> take(const tosk_protocol::PeerKey& key);
  std::size_t live() const;

 private:
  void give_back(const tosk_protocol::PeerKey& key);

  std::size_t per_key_;
  std::size_t total_;
  mutable std::mutex mu_;
  std::unordered_map<tosk_protocol::PeerKey, std::size_t, PeerKeyHash> by_key_;
  std::size_t live_ = 0;
};

}  // namespace tosk_p2p
