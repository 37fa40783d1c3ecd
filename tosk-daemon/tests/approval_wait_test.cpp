// The wait for a human's answer to one approval prompt, run on an io_context
// to a deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "tosk_daemon/server/approval_wait.h"

namespace tosk_daemon::server {
namespace {

using namespace std::chrono_literals;
using policy::pending::PendingApprovals;
using tosk_policy::capability::Capability;

// Runs the coroutine built from the io_context's executor and fails the test if it has not
// finished within ten seconds of io time; an exception from the body is rethrown from the
// completion handler, out of run_for.
template <class F>
void run(F body) {
  rt::asio::io_context io;
  bool done = false;
  rt::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  ASSERT_TRUE(done) << "did not finish before the deadline";
}

// Suspends the calling coroutine for d on a steady timer.
rt::Task<void> after(rt::Executor ex, std::chrono::milliseconds d) {
  rt::asio::steady_timer t(ex, d);
  co_await t.async_wait(rt::use_tuple);
}

TEST(ApprovalWait, AnswerGivenBeforeTheWaitCounts) {
  // Each outcome runs in its own io_context with a fresh approvals table.
  for (bool approve : {true, false}) {
    run([approve](rt::Executor) -> rt::Task<void> {
      PendingApprovals approvals;
      auto p = *approvals.open("agentx", "status", Capability::read);
      // The decision is recorded before wait_for_decision starts, so the wait must find it already
      // decided rather than sleep out its 5s.
      EXPECT_TRUE(approvals.decide(p.token, approve));
      auto got = co_await wait_for_decision(approvals, p.token, 5s);
      EXPECT_EQ(got, approve ? ApprovalOutcome::approved : ApprovalOutcome::denied);
      // Consuming the decision removes the token from both pending and decided, leaving nothing
      // behind.
      auto g = approvals.lock();
      EXPECT_TRUE(g.tables().pending.empty());
      EXPECT_TRUE(g.tables().decided.empty());
    });
  }
}

TEST(ApprovalWait, AnswerDuringTheWaitWakesIt) {
  run([](rt::Executor ex) -> rt::Task<void> {
    PendingApprovals approvals;
    auto p = *approvals.open("agentx", "status", Capability::read);
    // A second coroutine denies the prompt 20ms in, while the main one is already waiting.
    rt::asio::co_spawn(
        ex,
        [&]() -> rt::Task<void> {
          co_await after(ex, 20ms);
          EXPECT_TRUE(approvals.decide(p.token, false));
        },
        rt::asio::detached);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await wait_for_decision(approvals, p.token, 5s), ApprovalOutcome::denied);
    // Finishing far under the 5s deadline shows the decision woke the wait, not its timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  });
}

TEST(ApprovalWait, NoAnswerWithdrawsThePrompt) {
  run([](rt::Executor) -> rt::Task<void> {
    PendingApprovals approvals;
    auto p = *approvals.open("caller", "send", Capability::send_dm);
    // With a 30ms deadline and no decision, the wait ends as timed_out.
    EXPECT_EQ(co_await wait_for_decision(approvals, p.token, 30ms), ApprovalOutcome::timed_out);
    EXPECT_TRUE(approvals.list().empty());
    // A late answer finds nothing to decide.
    EXPECT_FALSE(approvals.decide(p.token, true));
    // The refused late decision leaves no entry in decided.
    EXPECT_TRUE(approvals.lock().tables().decided.empty());
  });
}

TEST(ApprovalWait, TwoPromptsAreDecidedIndependently) {
  run([](rt::Executor ex) -> rt::Task<void> {
    PendingApprovals approvals;
    auto a = *approvals.open("a", "status", Capability::read);
    auto b = *approvals.open("b", "status", Capability::read);
    // Tokens follow the order prompts are opened: p1, then p2.
    EXPECT_EQ(a.token, "p1");
    EXPECT_EQ(b.token, "p2");
    std::optional<ApprovalOutcome> b_got;
    // b's waiter runs detached and writes its outcome into b_got, which stays empty while it
    // waits.
    rt::asio::co_spawn(
        ex, [&]() -> rt::Task<void> { b_got = co_await wait_for_decision(approvals, b.token, 200ms); },
        rt::asio::detached);
    rt::asio::co_spawn(
        ex,
        [&]() -> rt::Task<void> {
          co_await after(ex, 20ms);
          approvals.decide(a.token, true);  // wakes only a's waiter
        },
        rt::asio::detached);
    EXPECT_EQ(co_await wait_for_decision(approvals, a.token, 5s), ApprovalOutcome::approved);
    // On a slow machine b's own time may already be up; it never sees a's answer.
    EXPECT_TRUE(!b_got || *b_got == ApprovalOutcome::timed_out) << "b proceeded on a's answer";
    // 400ms is well past b's 200ms deadline, so b must have timed out by now.
    co_await after(ex, 400ms);
    EXPECT_EQ(b_got, ApprovalOutcome::timed_out);
  });
}

}  // namespace
}  // namespace tosk_daemon::server
