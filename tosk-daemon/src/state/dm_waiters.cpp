// Sends of direct messages through the relay's mailbox wait here to learn
// whether the relay held their message. Sends to one nick form a queue: the
// relay confirms in the order it received the messages, so each confirmation
// answers the oldest waiting send, and a send that gives up removes only its
// own entry. Senders are answered after the map's shard lock is released.
#include <fmt/format.h>

#include <algorithm>

#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::state {

DmMailboxWait DaemonState::register_dm_mailbox_waiter(const std::string& nick, std::size_t envelopes,
                                                      std::chrono::steady_clock::duration owns_for) {
  const auto until = std::chrono::steady_clock::now() + owns_for;
  auto [tx, rx] = rt::Oneshot<DmMailboxResult>::make(executor);
  const std::uint64_t ticket = next_dm_ticket_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard guard(dm_waiter_guard_);
  dm_mailbox_waiters.update(nick, [&](std::deque<DmMailboxWaiter>& q) {
    q.push_back(DmMailboxWaiter{ticket, std::move(tx), envelopes == 0 ? 1 : envelopes, false, until});
  });
  return DmMailboxWait{nick, ticket, std::move(rx)};
}

void DaemonState::clear_dm_mailbox_waiter(const std::string& nick, std::uint64_t ticket) {
  std::optional<DmMailboxWaiter> gone;  // dropped after the shard lock
  std::lock_guard guard(dm_waiter_guard_);
  dm_mailbox_waiters.retain(nick, [&](std::deque<DmMailboxWaiter>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& w) { return w.ticket == ticket; });
    if (it != q.end()) {
      gone.emplace(std::move(*it));
      q.erase(it);
    }
    return !q.empty();
  });
}

void DaemonState::resolve_dm_mailboxed(const std::string& nick, std::int64_t mailbox_id) {
  std::optional<DmMailboxWaiter> oldest;
  bool owned = false;
  {
    std::lock_guard guard(dm_waiter_guard_);
    const auto now = std::chrono::steady_clock::now();
    dm_mailbox_waiters.retain(nick, [&](std::deque<DmMailboxWaiter>& q) {
      // Answered sends whose time is up own nothing more.
      while (!q.empty() && q.front().answered && q.front().until < now) q.pop_front();
      if (q.empty()) return false;
      owned = true;
      DmMailboxWaiter& w = q.front();
      if (!w.answered) {
        // The sender is moved out and answered after the shard lock.
        oldest.emplace(DmMailboxWaiter{w.ticket, std::move(w.tx), 0, false, w.until});
        w.answered = true;
      }
      if (--w.owed == 0) q.pop_front();
      return !q.empty();
    });
  }
  if (oldest) {
    oldest->tx.send(mailbox_id);  // a send that has just given up is ignored
    return;
  }
  if (owned) return;  // a further device's copy of an answered send
  publish_own(WireEvent(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{
      "dm_mailboxed",
      fmt::format("{} is offline — message queued at the relay, delivers when they return", nick)}}));
}

bool DaemonState::fail_sole_dm_mailbox_waiter(cmd::CmdErr err) {
  std::optional<DmMailboxWaiter> sole;
  {
    std::lock_guard guard(dm_waiter_guard_);
    std::size_t waiting = 0;
    std::string nick;
    dm_mailbox_waiters.for_each([&](const std::string& k, const std::deque<DmMailboxWaiter>& q) {
      for (const auto& w : q) {
        if (w.answered) continue;
        ++waiting;
        nick = k;
      }
    });
    if (waiting != 1) return false;
    dm_mailbox_waiters.retain(nick, [&](std::deque<DmMailboxWaiter>& q) {
      auto it = std::find_if(q.begin(), q.end(), [](const auto& w) { return !w.answered; });
      if (it != q.end()) {
        sole.emplace(std::move(*it));
        q.erase(it);
      }
      return !q.empty();
    });
  }
  if (!sole) return false;
  return sole->tx.send(std::unexpected(std::move(err)));
}

}  // namespace tosk_daemon::state
