/*
 * Holds relayed direct messages per nick until an acknowledgement arrives, each with a latch and
 * an optional spool file key. add returns the latch for a new send timestamp, or nullptr for a
 * duplicate, and removes the duplicate's separate spool file. acknowledge and take both remove the
 * entry, but only acknowledge also removes its spool file and triggers its latch. Spool removal
 * and the trigger run after the mutex is released.
 */
#include "tosk_daemon/state/awaiting_receipt.h"

#include <algorithm>

namespace tosk_daemon::state {

std::shared_ptr<rt::Latch> AwaitingReceipt::add(const std::string& nick, RelayedDm dm) {
  std::string its_file;
  {
    std::lock_guard lock(mu_);
    auto& list = by_nick_[nick];
    auto known = std::find_if(list.begin(), list.end(), [&](const RelayedDm& d) { return d.sent_ts == dm.sent_ts; });
    if (known == list.end()) {
      // A caller may supply its own latch; otherwise one is made here, so the entry has a latch
      // for acknowledge to trigger.
      if (!dm.acked) dm.acked = std::make_shared<rt::Latch>();
      auto latch = dm.acked;
      list.push_back(std::move(dm));
      return latch;
    }
    its_file = known->spool_key;
  }
  // The waiting one keeps its own file; this copy's is the same message.
  if (!dm.spool_key.empty() && dm.spool_key != its_file) spool_.remove(dm.spool_key);
  return nullptr;
}

std::optional<std::uint64_t> AwaitingReceipt::acknowledge(const std::string& nick, std::uint64_t id) {
  std::optional<RelayedDm> done;
  {
    std::lock_guard lock(mu_);
    auto it = by_nick_.find(nick);
    if (it == by_nick_.end()) return std::nullopt;
    auto& list = it->second;
    // An acknowledgement matches either the send timestamp or the message id, and the first match
    // in the list is taken.
    auto at = std::find_if(list.begin(), list.end(), [&](const RelayedDm& d) { return d.sent_ts == id || d.msg_id == id; });
    if (at == list.end()) return std::nullopt;
    done = std::move(*at);
    list.erase(at);
    if (list.empty()) by_nick_.erase(it);
  }
  // Filed at the recipient: nothing is left to send after a stop or a crash.
  spool_.remove(done->spool_key);
  done->acked->trigger();
  return done->msg_id;
}

std::optional<RelayedDm> AwaitingReceipt::find(const std::string& nick, tosk_protocol::TimestampMs sent_ts) const {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return std::nullopt;
  for (const auto& d : it->second) {
    if (d.sent_ts == sent_ts) return d;
  }
  return std::nullopt;
}

std::optional<RelayedDm> AwaitingReceipt::take(const std::string& nick, tosk_protocol::TimestampMs sent_ts) {
  std::lock_guard lock(mu_);
  auto it = by_nick_.find(nick);
  if (it == by_nick_.end()) return std::nullopt;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const RelayedDm& d) { return d.sent_ts == sent_ts; });
  if (at == list.end()) return std::nullopt;
  RelayedDm out = std::move(*at);
  list.erase(at);
  // Emptied lists are erased here and in acknowledge, so by_nick_ keeps no empty lists and size()
  // counts only live entries.
  if (list.empty()) by_nick_.erase(it);
  return out;
}

std::size_t AwaitingReceipt::size() const {
  std::size_t out = 0;
  std::lock_guard lock(mu_);
  for (const auto& [nick, list] : by_nick_) out += list.size();
  return out;
}

std::size_t AwaitingReceipt::on_disk() const {
  std::size_t out = 0;
  std::lock_guard lock(mu_);
  for (const auto& [nick, list] : by_nick_) {
    out += static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const RelayedDm& d) { return !d.spool_key.empty(); }));
  }
  return out;
}

}  // namespace tosk_daemon::state
