#include "tosk_p2p/admission.h"

#include "tosk_protocol/crypto/random.h"

namespace tosk_p2p {

void ResponderRegistry::expect(std::uint64_t conn_id, std::vector<tosk_protocol::PeerKey> keys, Instant now,
                               Duration lifetime) {
  std::lock_guard lock(mu_);
  const bool adds = !entries_.contains(conn_id);
  while (!order_.empty()) {
    const auto [id, at] = order_.front();
    auto it = entries_.find(id);
    const bool current = it != entries_.end() && it->second.expires == at;
    // The queue can hold a pair per registration of one id: it is cut too.
    const bool over = (adds && entries_.size() >= max_entries) || order_.size() >= 2 * max_entries;
    if (current && now < at && !over) break;
    if (current) entries_.erase(it);
    order_.pop_front();
  }
  const Instant expires = now + lifetime;
  entries_[conn_id] = Entry{std::move(keys), expires};
  order_.emplace_back(conn_id, expires);
}

std::size_t ResponderRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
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
