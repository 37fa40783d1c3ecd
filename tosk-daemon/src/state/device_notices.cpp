/*
 * Decides when a device key seen under a nick is told: each new nick and key pair once while the
 * per-nick and nick caps allow, otherwise it only counts as suppressed.
 */
#include "tosk_daemon/state/device_notices.h"

#include <algorithm>
#include <bit>

namespace tosk_daemon::state {

DeviceNotices::Step DeviceNotices::note(std::string_view nick, const tosk_protocol::PeerKey& key) {
  std::lock_guard lock(mu_);
  const std::string name(nick);
  auto it = told_.find(name);
  if (it != told_.end() && std::find(it->second.begin(), it->second.end(), key) != it->second.end()) {
    return {};
  }
  // A known nick is limited by its own key count, and a new nick only by how many nicks are
  // already kept.
  const bool room = it != told_.end() ? it->second.size() < max_told_per_nick : told_.size() < max_told_nicks;
  if (room) {
    told_[name].push_back(key);
    return {Step::Kind::tell, 0};
  }
  // Suppressed sightings are not remembered: a repeated one counts again.
  ++suppressed_;
  // Only counts 1, 2, 4, 8 and so on are reported, so a flood of suppressed sightings gives few
  // notices.
  if (!std::has_single_bit(suppressed_)) return {};
  return {Step::Kind::count, suppressed_};
}

}  // namespace tosk_daemon::state
