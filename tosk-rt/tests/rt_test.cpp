// The async runtime's building blocks, each run on an io_context to a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>

#include "tosk_rt/async_mutex.h"
#include "tosk_rt/broadcast.h"
#include "tosk_rt/latch.h"
#include "tosk_rt/oneshot.h"
#include "tosk_rt/sharded_map.h"
#include "tosk_rt/task_set.h"
#include "tosk_rt/timeout.h"
#include "tosk_rt/wake.h"

namespace tosk_rt {
namespace {

using namespace std::chrono_literals;

// Runs `body` to completion on a fresh io_context, failing after 5 s.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    // The handler runs inside io.run_for, so a rethrown exception leaves run_for and fails the
    // test.
    if (e) std::rethrow_exception(e);
  });
  io.run_for(5s);
  // done stays false when the body is still suspended at the deadline, for example waiting on
  // something that is never signalled.
  ASSERT_TRUE(done) << "did not finish before the deadline";
}

TEST(Broadcast, DeliversInOrderToEachReceiver) {
  run([](Executor ex) -> Task<void> {
    Broadcast<int> b(4);
    auto r1 = b.subscribe(ex);
    auto r2 = b.subscribe(ex);
    // send reports how many receivers it reached, which is two here.
    EXPECT_EQ(b.send(1), 2u);
    b.send(2);
    // Each receiver keeps its own position, so r2 still reads 1 and 2 after r1 has taken them.
    for (auto* r : {&r1, &r2}) {
      EXPECT_EQ(*(co_await r->recv()).value, 1);
      EXPECT_EQ(*(co_await r->recv()).value, 2);
    }
  });
}

// With room for 3 and five sends (0 to 4), the oldest two are gone: 5 − 3 = 2 are reported missed
// with no value, and then 2, 3 and 4 arrive.
TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  run([](Executor ex) -> Task<void> {
    Broadcast<int> b(3);
    auto r = b.subscribe(ex);
    for (int i = 0; i < 5; ++i) b.send(i);
    auto first = co_await r.recv();
    EXPECT_EQ(first.lagged, 2u);
    EXPECT_FALSE(first.value);
    EXPECT_EQ(*(co_await r.recv()).value, 2);
    EXPECT_EQ(*(co_await r.recv()).value, 3);
    EXPECT_EQ(*(co_await r.recv()).value, 4);
  });
}

TEST(Broadcast, LateSubscriberSeesOnlyNewValuesAndWaits) {
  run([](Executor ex) -> Task<void> {
    Broadcast<int> b(8);
    b.send(1);
    auto r = b.subscribe(ex);
    // A subscriber starts after the last send, so the earlier 1 is never seen.
    EXPECT_FALSE(r.try_recv().value);
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(use_tuple);
    b.send(7);
    EXPECT_EQ(*(co_await r.recv()).value, 7);
    b.close();
    // After close, a receive with nothing left reports closed rather than suspending.
    EXPECT_TRUE((co_await r.recv()).closed);
  });
}

TEST(Broadcast, DroppedReceiversArePrunedWithoutAnyEvent) {
  asio::io_context io;
  Broadcast<int> b(4);
  auto kept = b.subscribe(io.get_executor());
  // Each receiver is dropped at once; tracked() must stay small even though no send happens in
  // between to prune them.
  for (int i = 0; i < 10000; ++i) (void)b.subscribe(io.get_executor());
  EXPECT_LE(b.tracked(), 40u) << "dropped receivers pile up until the next event";
  EXPECT_EQ(b.receiver_count(), 1u);
  b.send(5);
  EXPECT_EQ(*kept.try_recv().value, 5);
}

TEST(Broadcast, ManyThreadsSendNothingLost) {
  asio::thread_pool pool(4);
  // Four threads of 1000 sends each make 4000, well under the room of 100000, so nothing lags out.
  Broadcast<int> b(100000);
  auto r = b.subscribe(pool.get_executor());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&b] {
      for (int i = 0; i < 1000; ++i) b.send(i);
    });
  }
  for (auto& t : senders) t.join();
  int got = 0;
  while (r.try_recv().value) ++got;
  EXPECT_EQ(got, 4000);
  pool.join();
}

TEST(AsyncMutex, SerialisesAcrossSuspension) {
  asio::thread_pool pool(4);
  AsyncMutex m(pool.get_executor());
  int inside = 0, max_inside = 0, finished = 0;
  // The counters are touched from pool threads, so they need their own std::mutex.
  std::mutex check;
  // Twenty holders on a four-thread pool; each keeps the lock across a 1 ms sleep, so max_inside
  // of 1 shows the lock holds across suspension.
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(pool, [&]() -> Task<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard l(check);
        max_inside = std::max(max_inside, ++inside);
      }
      co_await sleep_for(1ms);
      {
        std::lock_guard l(check);
        --inside;
        ++finished;
      }
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(finished, 20);
  EXPECT_EQ(max_inside, 1);
}

TEST(Oneshot, ValueOrSenderGone) {
  run([](Executor ex) -> Task<void> {
    auto [tx, rx] = Oneshot<std::string>::make(ex);
    EXPECT_TRUE(tx.send("hi"));
    // A oneshot takes one value: the second send is refused.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(co_await rx.recv(), "hi");
    auto [tx2, rx2] = Oneshot<int>::make(ex);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);
  });
}

TEST(Timeout, RacesTheTimer) {
  run([](Executor ex) -> Task<void> {
    auto [tx, rx] = Oneshot<int>::make(ex);
    // tx stays alive and sends nothing, so the timer wins and the result is empty.
    auto none = co_await with_timeout(rx.recv(), 20ms);
    EXPECT_FALSE(none.has_value());
    auto [tx2, rx2] = Oneshot<int>::make(ex);
    tx2.send(5);
    auto some = co_await with_timeout(rx2.recv(), 1s);
    EXPECT_TRUE(some.has_value());
    // The outer optional is the timeout's and the inner one is the receive's own result.
    EXPECT_EQ(*some, std::optional<int>(5));
  });
}

TEST(Latch, WakesEveryWaiterOnce) {
  run([](Executor ex) -> Task<void> {
    Latch l;
    int woke = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> Task<void> {
        co_await l.wait(co_await asio::this_coro::executor);
        ++woke;
      }, asio::detached);
    }
    // The 5 ms sleep lets all three waiters suspend before the trigger.
    co_await sleep_for(5ms);
    l.trigger();
    // A second trigger must wake no one twice: woke stays 3.
    l.trigger();
    co_await sleep_for(5ms);
    EXPECT_EQ(woke, 3);
    co_await l.wait(ex);  // already fired: returns at once
  });
}

TEST(ShardedMap, Operations) {
  ShardedMap<std::string, int> m;
  EXPECT_EQ(m.insert("a", 1), std::nullopt);
  EXPECT_EQ(m.insert("a", 2), 1);
  EXPECT_FALSE(m.insert_if_absent("a", 3));
  // update on an absent key starts from a default value, so "b" becomes 0 + 5 = 5.
  m.update("b", [](int& v) { v += 5; });
  EXPECT_EQ(m.get("b"), 5);
  EXPECT_EQ(m.size(), 2u);
  // Only "b" (5 > 3) is erased, which leaves "a" for the lookup below.
  EXPECT_EQ(m.erase_if([](const std::string&, const int& v) { return v > 3; }), 1u);
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(m.with("a", [](int* v) { return v ? *v : -1; }), 2);
}

// Task bodies are plain functions: a coroutine lambda's captures would dangle.
Task<TaskKind> ends_as(TaskKind k) { co_return k; }
// The co_return only makes this a coroutine; the throw comes from the body once the task runs.
Task<TaskKind> throws() {
  throw std::runtime_error("boom");
  co_return TaskKind::one_shot("never");
}
// The 10 s sleep outlasts run's 5 s deadline, so the flag is set in time only if the sleep is cut
// short; sleep_for's result is ignored, so an aborted sleep still sets it.
Task<void> sleeps_then_flags(std::atomic<bool>* flag) {
  co_await sleep_for(10s);
  *flag = true;
}

TEST(TaskSet, OneShotEndsAreOnlyLogged) {
  run([](Executor ex) -> Task<void> {
    TaskSet set(ex);
    Latch shutdown;
    set.spawn(ends_as(TaskKind::one_shot("nat_probe")));
    co_await set.supervise(shutdown);
    EXPECT_FALSE(shutdown.fired());
  });
}

TEST(TaskSet, CriticalEndOrExceptionShutsDownAndAbortsTheRest) {
  // Mode 0 ends a critical task and mode 1 throws; both must fire shutdown and abort the sleeping
  // task.
  for (int mode = 0; mode < 2; ++mode) {
    std::atomic<bool> other_ended{false};
    run([&](Executor ex) -> Task<void> {
      TaskSet set(ex);
      Latch shutdown;
      set.spawn_forever("waits", sleeps_then_flags(&other_ended));
      if (mode == 0) set.spawn(ends_as(TaskKind::critical("tunnel_events")));
      else set.spawn(throws());
        co_await set.supervise(shutdown);
      EXPECT_TRUE(shutdown.fired());
      // Gives the aborted task time to resume and set its flag before run returns.
      co_await sleep_for(20ms);
    });
    EXPECT_TRUE(other_ended) << "the remaining task was aborted (its sleep ended early)";
  }
}

// A call before the wait is kept, many collapse into one, and a wait with
// none pending sleeps until the next.
TEST(Wake, KeepsOnePermitForTheNextWait) {
  run([](Executor ex) -> Task<void> {
    Wake w(ex);
    w.notify();
    w.notify();
    w.notify();
    EXPECT_TRUE(co_await with_timeout(w.wait(), 1s)) << "a call before the wait is not lost";
    EXPECT_FALSE(co_await with_timeout(w.wait(), 50ms)) << "three calls were one permit";
    asio::steady_timer later(ex, 20ms);
    // This notify arrives while the wait below is already suspended.
    later.async_wait([&w](boost::system::error_code) { w.notify(); });
    EXPECT_TRUE(co_await with_timeout(w.wait(), 1s));
  });
}

}  // namespace
}  // namespace tosk_rt
