/*
 * Tracks direct messages sent to peers but not yet acknowledged, as one list per nick under a
 * single mutex. Each PendingDm carries a latch that add creates when missing and returns, so a
 * caller can wait for the acknowledgement. acknowledge removes the matching entries, deletes their
 * spool files and triggers their latches. A held flag marks messages kept back from sending: hold
 * and hold_all set it, release_held clears it, and waiting ignores held entries. A nick's list is
 * erased once it empties, so nicks() names only nicks with something pending.
 */
#include "tosk_daemon/state/unacked_dms.h"

#include <algorithm>
#include <iterator>

namespace tosk_daemon::state {

// An existing latch is kept, so a message added again keeps its waiters. Duplicate msg_ids are not
// checked, so a list may hold two entries with one id.
std::shared_ptr<rt::Latch> UnackedDms::add(const std::string& nick, PendingDm dm) {
  if (!dm.acked) dm.acked = std::make_shared<rt::Latch>();
  auto latch = dm.acked;
  std::lock_guard lock(mu_);
  by_nick_[nick].push_back(std::move(dm));
  return latch;
}

// Removes only the first entry with msg_id. Its spool file stays and its latch is not triggered;
// the caller owns it from here.
std::optional<PendingDm> UnackedDms::take(const std::string& nick, std::uint64_t msg_id) {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return std::nullopt;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const PendingDm& d) { return d.msg_id == msg_id; });
  if (at == list.end()) return std::nullopt;
  PendingDm out = std::move(*at);
  list.erase(at);
  if (list.empty()) by_nick_.erase(it);
  return out;
}

// Unlike take, this removes every entry with the id. stable_partition keeps the remaining entries
// in their order.
bool UnackedDms::acknowledge(const std::string& nick, std::uint64_t msg_id) {
  std::vector<PendingDm> done;
  {
    std::lock_guard lock(mu_);
    auto it = by_nick_.find(nick);
    if (it == by_nick_.end()) return false;
    auto& list = it->second;
    auto kept = std::stable_partition(list.begin(), list.end(), [&](const PendingDm& d) { return d.msg_id != msg_id; });
    std::move(kept, list.end(), std::back_inserter(done));
    list.erase(kept, list.end());
    if (list.empty()) by_nick_.erase(it);
  }
  // The peer has it: nothing is left to send after a stop or a crash.
  for (auto& d : done) {
    spool_.remove(d.spool_key);
    d.acked->trigger();
  }
  return !done.empty();
}

// extract moves the nick's whole list out at once; no latch is triggered and no spool file
// removed.
std::vector<PendingDm> UnackedDms::take_all(const std::string& nick) {
  std::lock_guard lock(mu_);
  auto node = by_nick_.extract(nick);
  if (node.empty()) return {};
  return std::move(node.mapped());
}

// Returns a copy of the first match, whether held or not.
std::optional<PendingDm> UnackedDms::find(const std::string& nick, std::uint64_t msg_id) const {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return std::nullopt;
  for (const auto& d : it->second) {
    if (d.msg_id == msg_id) return d;
  }
  return std::nullopt;
}

bool UnackedDms::holds(const std::string& nick, std::uint64_t msg_id) const {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const PendingDm& d) { return d.msg_id == msg_id; });
}

// Same as holds, except that held entries do not count.
bool UnackedDms::waiting(const std::string& nick, std::uint64_t msg_id) const {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const PendingDm& d) { return d.msg_id == msg_id && !d.held; });
}

// Marks every entry with the id. It returns true when any exists, even one that was already held.
bool UnackedDms::hold(const std::string& nick, std::uint64_t msg_id) {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return false;
  bool found = false;
  for (auto& d : it->second) {
    if (d.msg_id != msg_id) continue;
    d.held = true;
    found = true;
  }
  return found;
}

// Returns only the entries newly held, so three entries of which one was already held give 2.
std::size_t UnackedDms::hold_all(const std::string& nick) {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return 0;
  std::size_t fresh = 0;
  for (auto& d : it->second) {
    if (!d.held) ++fresh;
    d.held = true;
  }
  return fresh;
}

// The returned entries are copies that also stay in the list, now unheld, and share their latch
// pointers with the kept ones.
std::vector<PendingDm> UnackedDms::release_held(const std::string& nick) {
  std::vector<PendingDm> out;
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return out;
  for (auto& d : it->second) {
    if (!d.held) continue;
    d.held = false;
    out.push_back(d);
  }
  return out;
}

std::vector<std::uint64_t> UnackedDms::ids(const std::string& nick) const {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return out;
  for (const auto& d : it->second) out.push_back(d.msg_id);
  return out;
}

// Counts held entries that have a spool key, across all nicks. Held entries with an empty key are
// not counted.
std::size_t UnackedDms::held_on_disk() const {
  std::size_t out = 0;
  std::lock_guard lock(mu_);
  for (const auto& [nick, list] : by_nick_) {
    out += static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const PendingDm& d) { return d.held && !d.spool_key.empty(); }));
  }
  return out;
}

std::vector<std::string> UnackedDms::nicks() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [nick, list] : by_nick_) out.push_back(nick);
  return out;
}

}  // namespace tosk_daemon::state
