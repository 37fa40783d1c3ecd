/*
 * Keeps the sealed copies that wait for a relay answer. watch files an operation under a fresh
 * sequence number with its nick and wake. The relay's replies then settle it as taken, mailboxed
 * or refused, and the wake is notified after mu_ is released. seq_of_ maps an operation id to its
 * sequence, and by_seq_ holds the entries. answer hands a settled result out once and removes the
 * entry, while forget removes it unanswered. Every member works under mu_.
 */
#include "tosk_daemon/state/relay_copies.h"

namespace tosk_daemon::state {

void RelayCopies::watch(OpId op, std::string nick, std::shared_ptr<rt::Wake> wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = next_seq_++;
  by_seq_.emplace(seq, Entry{op, std::move(nick), std::move(wake), std::nullopt, std::nullopt});
  seq_of_[op.value] = seq;
}

std::optional<CopyAnswer> RelayCopies::answer(OpId op) {
  std::lock_guard lock(mu_);
  auto s = seq_of_.find(op.value);
  if (s == seq_of_.end()) return std::nullopt;
  auto it = by_seq_.find(s->second);
  if (it == by_seq_.end() || !it->second.answer) return std::nullopt;
  CopyAnswer out = std::move(*it->second.answer);
  by_seq_.erase(it);
  seq_of_.erase(s);
  return out;
}

void RelayCopies::forget(OpId op) {
  std::lock_guard lock(mu_);
  auto s = seq_of_.find(op.value);
  if (s == seq_of_.end()) return;
  by_seq_.erase(s->second);
  seq_of_.erase(s);
}

// Gives the id to the first unanswered entry for nick that has no mailbox id yet. It returns false
// when none matches, and resolve_dm_mailboxed then posts its own notice instead.
bool RelayCopies::mailboxed(const std::string& nick, std::int64_t id) {
  std::lock_guard lock(mu_);
  for (auto& [seq, e] : by_seq_) {
    if (e.nick != nick || e.answer || e.mailbox_id) continue;
    e.mailbox_id = id;
    return true;
  }
  return false;
}

// A refusal wins over a recorded mailbox id, and with neither the default CopyAnswer is stored.
// Unknown or already answered operations return false, so a second answer for one op is ignored.
bool RelayCopies::settle(OpId op, std::optional<cmd::CmdErr> why) {
  std::shared_ptr<rt::Wake> wake;
  {
    std::lock_guard lock(mu_);
    auto s = seq_of_.find(op.value);
    if (s == seq_of_.end()) return false;
    auto it = by_seq_.find(s->second);
    if (it == by_seq_.end() || it->second.answer) return false;
    CopyAnswer a;
    if (why) {
      a = CopyAnswer{CopyAnswer::Kind::refused, 0, std::move(*why)};
    } else if (it->second.mailbox_id) {
      a.kind = CopyAnswer::Kind::mailboxed;
      a.mailbox_id = *it->second.mailbox_id;
    }
    it->second.answer = std::move(a);
    wake = it->second.wake;
  }
  if (wake) wake->notify();
  return true;
}

bool RelayCopies::taken(OpId op) { return settle(op, std::nullopt); }

bool RelayCopies::refused(OpId op, cmd::CmdErr why) { return settle(op, std::move(why)); }

// The relay's bare error names no operation, so it goes to the first unanswered entry in by_seq_
// iteration order. The result is nullopt when every entry is answered.
std::optional<OpId> RelayCopies::refused_unnamed(cmd::CmdErr why) {
  std::shared_ptr<rt::Wake> wake;
  OpId op;
  {
    std::lock_guard lock(mu_);
    auto it = by_seq_.begin();
    while (it != by_seq_.end() && it->second.answer) ++it;
    if (it == by_seq_.end()) return std::nullopt;
    op = it->second.op;
    it->second.answer = CopyAnswer{CopyAnswer::Kind::refused, 0, std::move(why)};
    wake = it->second.wake;
  }
  if (wake) wake->notify();
  return op;
}

std::size_t RelayCopies::size() const {
  std::lock_guard lock(mu_);
  return by_seq_.size();
}

}  // namespace tosk_daemon::state
