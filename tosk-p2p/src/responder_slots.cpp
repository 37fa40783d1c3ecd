/*
 * Limits concurrent responder handshakes in total (total_) and per peer key (per_key_). take
 * returns a token whose deleter calls give_back, or null when a limit is reached. mu_ guards the
 * counters, and the object must be owned by a shared_ptr, because take calls shared_from_this.
 */
#include "tosk_p2p/responder_slots.h"

namespace tosk_p2p {

using tosk_protocol::PeerKey;

std::shared_ptr<void> ResponderSlots::take(const PeerKey& key) {
  {
    std::lock_guard lock(mu_);
    if (live_ >= total_) return nullptr;
    // operator[] inserts a zero count for a new key.
    auto& n = by_key_[key];
    if (n >= per_key_) {
      // With per_key_ at zero, the refused key's new zero entry is removed rather than left
      // behind.
      if (n == 0) by_key_.erase(key);
      return nullptr;
    }
    ++n;
    ++live_;
  }
  // The deleter holds the slots, so a slot may outlive the transport.
  auto self = shared_from_this();
  // The token aliases `this` and owns nothing. Destroying its last copy gives the slot back.
  return std::shared_ptr<void>(this, [self, key](void*) { self->give_back(key); });
}

void ResponderSlots::give_back(const PeerKey& key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  // A key that is not present is ignored.
  if (it == by_key_.end()) return;
  if (--it->second == 0) by_key_.erase(it);
  --live_;
}

std::size_t ResponderSlots::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace tosk_p2p
