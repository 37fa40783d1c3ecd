/*
 * Waits for a human decision on a pending approval token until a deadline. Each pass arms a
 * one-slot wakeup with the notifier before checking for a decision under the approvals lock, so an
 * answer given between the check and the wait still wakes it. A wakeup loops back to take the
 * decision under the lock, while the timer firing settles at the deadline.
 */
#include "tosk_daemon/server/approval_wait.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

namespace tosk_daemon::server {

namespace {

using Wakeup = rt::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

ApprovalOutcome outcome_of(bool approved) {
  return approved ? ApprovalOutcome::approved : ApprovalOutcome::denied;
}

// At the deadline: an answer that slipped in still counts; otherwise the
// prompt goes, under the same lock, so no answer can be left stranded.
ApprovalOutcome settle_at_deadline(policy::pending::PendingApprovals& approvals,
                                   const std::string& token) {
  auto guard = approvals.lock();
  if (auto d = guard.take_decision(token)) return outcome_of(*d);
  guard.withdraw(token);
  return ApprovalOutcome::timed_out;
}

}  // namespace

rt::Task<ApprovalOutcome> wait_for_decision(policy::pending::PendingApprovals& approvals,
                                            std::string token,
                                            std::chrono::steady_clock::duration timeout) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto ex = co_await rt::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With capacity 1, the notifier's `try_send` succeeds with no receiver waiting, and the signal
    // is kept until it is received.
    auto wake = std::make_shared<Wakeup>(ex, 1);
    auto armed = approvals.notifier().arm(token, [wake] { wake->try_send(boost::system::error_code{}); });
    {
      auto guard = approvals.lock();
      if (auto d = guard.take_decision(token)) co_return outcome_of(*d);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return settle_at_deadline(approvals, token);
    rt::asio::steady_timer timer(ex, deadline - now);
    auto woke = co_await (wake->async_receive(rt::use_tuple) || timer.async_wait(rt::use_tuple));
    // Index 1 is the timer; any other wakeup goes round the loop again to recheck.
    if (woke.index() == 1) co_return settle_at_deadline(approvals, token);
  }
}

}  // namespace tosk_daemon::server
