/*
 * Keeps a bounded, mutex-guarded map from a peer key to a nick and the time it was last used.
 * Reads and inserts refresh that time, and an insert past max_entries triggers a trim. Trim and
 * forget_idle share one pattern: they copy candidates under the lock and filter them with the
 * caller's test with no lock held. They then lock again and erase only the entries that have not
 * been used since the copy was taken.
 */
#include "tosk_daemon/tunnel/key_nicks.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tosk_daemon::tunnel {

void KeyNicks::insert(const tosk_protocol::PeerKey& key, std::string nick, Clock::time_point now) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // A key already held takes the new nick, and its use time is set to `now`.
    map_.insert_or_assign(key, Entry{std::move(nick), now});
    full = map_.size() > max_entries;
  }
  // Trim runs after the lock is released because trim calls live_ without holding it.
  if (full) trim();
}

std::optional<std::string> KeyNicks::get(const tosk_protocol::PeerKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // Taking the max means a caller passing an older time never moves an entry's last use backwards.
  it->second.used = std::max(it->second.used, now);
  return it->second.nick;
}

void KeyNicks::trim() {
  std::vector<std::pair<Clock::time_point, tosk_protocol::PeerKey>> by_use;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    held = map_.size();
    if (held <= max_entries) return;
    by_use.reserve(held);
    for (const auto& [key, e] : map_) by_use.emplace_back(e.used, key);
  }
  // Asked with no lock held: the owner's test takes the tunnels' own locks.
  if (live_) std::erase_if(by_use, [this](const auto& entry) { return live_(entry.second); });
  // Down to three quarters at once, so each trim pays for many insertions.
  const std::size_t drop = std::min(by_use.size(), held - max_entries * 3 / 4);
  // This moves the `drop` least recently used keys to the front in no particular order, which is
  // all the erase loop needs.
  std::nth_element(by_use.begin(), by_use.begin() + static_cast<std::ptrdiff_t>(drop), by_use.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < drop; ++i) {
    // Used again meanwhile: it stays.
    if (auto it = map_.find(by_use[i].second); it != map_.end() && it->second.used <= by_use[i].first) map_.erase(it);
  }
}

void KeyNicks::forget_idle(Clock::time_point now, const KeyTest& keep) {
  // Only entries last used strictly before this cutoff count as idle.
  const auto cutoff = now - idle_limit;
  std::vector<tosk_protocol::PeerKey> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : map_) {
      if (e.used < cutoff) idle.push_back(key);
    }
  }
  // Keys the caller still wants are removed from the list before any erasing, and `keep` runs with
  // no lock held.
  std::erase_if(idle, keep);
  std::lock_guard lock(mu_);
  for (const auto& key : idle) {
    // Used again meanwhile: it stays.
    if (auto it = map_.find(key); it != map_.end() && it->second.used < cutoff) map_.erase(it);
  }
}

std::size_t KeyNicks::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace tosk_daemon::tunnel
