/*
 * Holds wake callbacks per key until notify for that key removes and calls them all, or a
 * Registration disarms one by id. notify calls the callbacks after releasing mu_, so a callback
 * may arm or notify without deadlock; armed_ counts registrations across every key.
 */
#include "tosk_daemon/policy/notifier.h"

namespace tosk_daemon::policy {

Notifier::Registration Notifier::arm(std::string key, Wake wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  waiters_[key].emplace(id, std::move(wake));
  ++armed_;
  return Registration(this, std::move(key), id);
}

void Notifier::notify(std::string_view key) {
  std::unordered_map<std::uint64_t, Wake> woken;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(std::string(key));
    if (it == waiters_.end()) return;
    woken.swap(it->second);
    waiters_.erase(it);
    armed_ -= woken.size();
  }
  for (auto& [id, wake] : woken) {
    if (wake) wake();
  }
}

std::size_t Notifier::armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

void Notifier::disarm(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  // erase returns 0 or 1, so a waiter already woken or disarmed is not subtracted again.
  armed_ -= it->second.erase(id);
  if (it->second.empty()) waiters_.erase(it);
}

}  // namespace tosk_daemon::policy
