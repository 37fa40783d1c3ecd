/*
 * Records the BLAKE3 digest of each first handshake message together with the connection id that
 * sent it, so the same bytes are later accepted only for that id. Entries expire after keep_, and
 * at most capacity_ are held. order_ keeps insertion order so the oldest entries are dropped
 * first. mu_ guards both containers.
 */
#include "tosk_p2p/first_message_guard.h"

#include <cstring>


namespace tosk_p2p {

std::size_t FirstMessageGuard::DigestHash::operator()(const Digest& d) const {
  // Digests are uniformly random; their first bytes hash well enough.
  std::size_t h = 0;
  // Uses the first sizeof(size_t) bytes of the digest.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

void FirstMessageGuard::forget_old_locked(Instant now) {
  while (!order_.empty()) {
    auto it = seen_.find(order_.front());
    // An id in order_ that is missing from seen_ counts as expired and is popped.
    const bool expired = it == seen_.end() || it->second.expires <= now;
    // Stops at the first live entry unless the store is full. For example, with capacity 2 and two
    // live entries, the front is dropped to make room.
    if (!expired && order_.size() < capacity_) break;
    if (it != seen_.end()) seen_.erase(it);
    order_.pop_front();
  }
}

bool FirstMessageGuard::admit(tosk_protocol::ByteView message, std::uint64_t conn_id, Instant now) {
  const Digest e = tosk_protocol::crypto::blake3(message);
  std::lock_guard lock(mu_);
  forget_old_locked(now);
  // A retransmission of the same first message on the same connection id is still accepted.
  if (auto it = seen_.find(e); it != seen_.end()) return it->second.conn_id == conn_id;
  // With capacity 0 nothing is stored, and every message is admitted.
  if (capacity_ == 0) return true;
  seen_.emplace(e, Seen{conn_id, now + keep_});
  order_.push_back(e);
  return true;
}

}  // namespace tosk_p2p
