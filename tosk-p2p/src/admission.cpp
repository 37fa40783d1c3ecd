#include "tosk_p2p/admission.h"

#include "tosk_protocol/crypto/random.h"

namespace tosk_p2p {

void ResponderRegistry::expect(std::uint64_t conn_id, std::vector<tosk_protocol::PeerKey> keys,
                               Instant expires) {
  std::lock_guard lock(mu_);
  entries_[conn_id] = Entry{std::move(keys), expires};
}

std::optional<std::vector<tosk_protocol::PeerKey>> ResponderRegistry::keys_for(std::uint64_t conn_id,
                                                                               Instant now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conn_id);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.keys;
}

void ResponderRegistry::forget(std::uint64_t conn_id) {
  std::lock_guard lock(mu_);
  entries_.erase(conn_id);
}

bool key_among(const tosk_protocol::PeerKey& key, const std::vector<tosk_protocol::PeerKey>& keys) {
  bool found = false;
  for (const auto& k : keys) found |= tosk_protocol::crypto::equal(k.bytes, key.bytes);
  return found;
}

bool ReadBudget::take(Instant now) {
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_second_) return false;
  ++used_;
  return true;
}

}  // namespace tosk_p2p
