/*
 * Keeps the responder registry: which conn ids may be answered, for which keys, until when and on
 * whose share, plus the per-socket read allowance. Each registration lives in `entries_` by conn
 * id and as a (conn id, expiry) pair in its owner's `made` queue and in the global `order_` queue.
 * Pairs may outlive their entry, so one counts only while `current_locked` finds the entry with
 * that same expiry. Per-standing tallies of how many owners hold each count let eviction find the
 * largest owner, and every `_locked` helper expects `mu_` held.
 */
#include "tosk_p2p/admission.h"

#include <algorithm>
#include <utility>

#include "tosk_protocol/crypto/random.h"

namespace tosk_p2p {

bool ResponderRegistry::current_locked(const Made& made) const {
  auto it = entries_.find(made.first);
  return it != entries_.end() && it->second.expires == made.second;
}

void ResponderRegistry::drop_stale_front_locked(std::deque<Made>& made) const {
  while (!made.empty() && !current_locked(made.front())) made.pop_front();
}

void ResponderRegistry::count_owner_locked(Standing standing, std::size_t held, int change) {
  // Owners holding nothing are not tallied, so moving to or from a count of zero touches only the
  // other bucket.
  if (held == 0) return;
  auto& holding = holding_locked(standing);
  auto& owners = holding[held];
  owners = static_cast<std::size_t>(static_cast<long>(owners) + change);
  if (owners == 0) holding.erase(held);
}

void ResponderRegistry::remove_locked(Entries::iterator it) {
  const std::string owner = std::move(it->second.owner);
  entries_.erase(it);
  auto owned = owners_.find(owner);
  if (owned == owners_.end()) return;
  const Standing standing = owned->second.standing;
  count_owner_locked(standing, owned->second.held, -1);
  // The owner leaves the bucket of its old count for the one below: an owner holding 3 leaves
  // bucket 3 and joins bucket 2.
  count_owner_locked(standing, --owned->second.held, +1);
  if (owned->second.held == 0) {
    owners_.erase(owned);
  } else {
    // Trimming stale pairs keeps the front of `made` this owner's oldest live entry, which
    // `evict_oldest_locked` relies on.
    drop_stale_front_locked(owned->second.made);
  }
}

void ResponderRegistry::drop_expired_locked(Instant now) {
  while (!order_.empty()) {
    const auto made = order_.front();
    // Stale pairs are popped silently; the first current pair not yet expired ends the walk.
    if (current_locked(made)) {
      if (now < made.second) return;
      remove_locked(entries_.find(made.first));
    }
    order_.pop_front();
  }
}

void ResponderRegistry::evict_oldest_locked(Owned& owned) {
  drop_stale_front_locked(owned.made);
  if (!owned.made.empty()) remove_locked(entries_.find(owned.made.front().first));
}

void ResponderRegistry::evict_from_largest_locked(Standing standing) {
  const auto& holding = holding_locked(standing);
  if (holding.empty()) return;
  const std::size_t most = holding.rbegin()->first;
  // The oldest entry of any such owner holding that many: with many owners
  // of one entry each, the first current pair.
  for (const auto& made : order_) {
    if (!current_locked(made)) continue;
    auto it = entries_.find(made.first);
    const Owned& owned = owners_.at(it->second.owner);
    if (owned.standing != standing || owned.held != most) continue;
    remove_locked(it);
    return;
  }
}

bool ResponderRegistry::make_room_locked(Standing standing) {
  // Any stranger holding entries gives way first, whatever the newcomer's standing; a stranger may
  // displace only strangers, while a contact falls back to the largest contact.
  if (!strangers_holding_.empty()) {
    evict_from_largest_locked(Standing::stranger);
    return true;
  }
  if (standing == Standing::stranger) return false;
  evict_from_largest_locked(Standing::contact);
  return true;
}

bool ResponderRegistry::expect(std::uint64_t conn_id, std::string owner, std::vector<tosk_protocol::PeerKey> keys,
                               Instant now, Duration lifetime, Standing standing) {
  std::lock_guard lock(mu_);
  drop_expired_locked(now);
  // Re-registering a conn id first removes its old entry, so the owner's count does not grow twice
  // for it.
  if (auto it = entries_.find(conn_id); it != entries_.end()) remove_locked(it);
  auto mine = owners_.find(owner);
  if (mine != owners_.end() && mine->second.standing != standing) {
    // A stranger who became a contact (or the reverse) is counted anew.
    count_owner_locked(mine->second.standing, mine->second.held, -1);
    mine->second.standing = standing;
    count_owner_locked(standing, mine->second.held, +1);
  }
  // An owner at its cap gives up its own oldest entry, which leaves the total unchanged, so the
  // global limit is not checked on this path.
  if (mine != owners_.end() && mine->second.held >= max_per_owner) {
    evict_oldest_locked(mine->second);
  } else if (entries_.size() >= max_entries && !make_room_locked(standing)) {
    return false;
  }
  const Instant expires = now + lifetime;
  Owned& owned = owners_[owner];
  owned.standing = standing;
  count_owner_locked(standing, owned.held, -1);
  count_owner_locked(standing, ++owned.held, +1);
  owned.made.emplace_back(conn_id, expires);
  entries_[conn_id] = Entry{std::move(owner), std::move(keys), expires};
  order_.emplace_back(conn_id, expires);
  const auto stale = [this](const Made& made) { return !current_locked(made); };
  // Stale pairs are compacted only once a queue reaches twice its limit, bounding both deques
  // without scanning on every call.
  if (owned.made.size() > 2 * max_per_owner) std::erase_if(owned.made, stale);
  if (order_.size() > 2 * max_entries) std::erase_if(order_, stale);
  // True only when no sweep was running, telling the caller to start one; `sweep` clears the flag
  // under this same lock once nothing remains.
  return !std::exchange(sweeping_, true);
}

std::optional<Instant> ResponderRegistry::sweep(Instant now) {
  std::lock_guard lock(mu_);
  drop_expired_locked(now);
  if (order_.empty()) {
    sweeping_ = false;
    return std::nullopt;
  }
  // Expired and stale pairs are gone from the front: it is the next to expire.
  return order_.front().second;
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
  // An expired entry is removed on lookup even before the sweep reaches it.
  if (now >= it->second.expires) {
    remove_locked(it);
    return std::nullopt;
  }
  return it->second.keys;
}

void ResponderRegistry::forget(std::uint64_t conn_id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(conn_id); it != entries_.end()) remove_locked(it);
}

bool key_among(const tosk_protocol::PeerKey& key, const std::vector<tosk_protocol::PeerKey>& keys) {
  bool found = false;
  for (const auto& k : keys) found |= tosk_protocol::crypto::equal(k.bytes, key.bytes);
  return found;
}

bool ReadBudget::take(Instant now) {
  // A one-second window opens at the first take after the previous one ends; with `per_second_` at
  // 64, takes 1 to 64 pass and the 65th fails until a second after the window opened.
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_second_) return false;
  ++used_;
  return true;
}

}  // namespace tosk_p2p
