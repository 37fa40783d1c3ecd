#include "tosk_daemon/policy/notifier.h"

namespace tosk_daemon::policy {

Notifier::Registration Notifier::arm(Wake wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, std::move(wake));
  return Registration(this, id);
}

void Notifier::notify_waiters() {
  std::unordered_map<std::uint64_t, Wake> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  for (auto& [id, wake] : woken) {
    if (wake) wake();
  }
}

std::size_t Notifier::armed() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Notifier::disarm(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

}  // namespace tosk_daemon::policy
