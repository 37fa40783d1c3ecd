/*
 * Remembers peers found unreachable directly, each for remember_for, and rations retries:
 * claim_retry grants at most one retry per retry_every per peer until the entry expires. One mutex
 * guards the map, and mark trims it once it grows past max_entries.
 */
#include "tosk_daemon/state/direct_unreachable.h"

#include <algorithm>

namespace tosk_daemon::state {

void DirectUnreachable::mark(const tosk_protocol::PeerKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Marking again restarts both the remembered span and the retry clock.
  map_.insert_or_assign(key, Entry{now + remember_for, now + retry_every});
  if (map_.size() > max_entries) trim_locked(now);
}

bool DirectUnreachable::remembered(const tosk_protocol::PeerKey& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it != map_.end() && now < it->second.until;
}

bool DirectUnreachable::claim_retry(const tosk_protocol::PeerKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  // Expired entries are dropped here as they are found, as well as in trim_locked.
  if (now >= it->second.until) {
    map_.erase(it);
    return false;
  }
  if (now < it->second.retry_at) return false;
  // The claim pushes the next retry out, so callers racing for one peer get at most one true per
  // interval.
  it->second.retry_at = now + retry_every;
  return true;
}

void DirectUnreachable::forget(const tosk_protocol::PeerKey& key) {
  std::lock_guard lock(mu_);
  map_.erase(key);
}

std::size_t DirectUnreachable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void DirectUnreachable::trim_locked(Clock::time_point now) {
  // Expired entries go first; if the map is still over the cap, those closest to expiring are
  // evicted one at a time.
  std::erase_if(map_, [&](const auto& kv) { return now >= kv.second.until; });
  while (map_.size() > max_entries) {
    map_.erase(std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    }));
  }
}

}  // namespace tosk_daemon::state
