// The async mutex's turn-taking: a free lock is taken without yielding, and
// a released lock goes to the longest waiter, never to a newcomer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "tosk_rt/async_mutex.h"

namespace tosk_rt {
namespace {

TEST(AsyncMutex, FreeLockIsTakenWithoutYielding) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  bool other_ran = false, locked = false, other_ran_before_lock = true;
  asio::co_spawn(io, [](AsyncMutex* m, bool* other_ran, bool* locked, bool* seen) -> Task<void> {
    // Queued behind this coroutine: it runs only if the lock yields.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [other_ran] { *other_ran = true; });
    auto g = co_await m->lock();
    *seen = *other_ran;
    *locked = true;
  }(&m, &other_ran, &locked, &other_ran_before_lock), asio::detached);
  io.run();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(other_ran_before_lock);
  EXPECT_TRUE(m.try_lock()) << "the guard unlocked";
}

Task<void> take_in_turn(AsyncMutex* m, std::vector<int>* order, int who) {
  auto g = co_await m->lock();
  order->push_back(who);
  // Hold it across a suspension, as real users do.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

TEST(AsyncMutex, ReleasedLockGoesToTheLongestWaiter) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  std::vector<int> order;
  ASSERT_TRUE(m.try_lock());
  for (int who = 1; who <= 3; ++who) asio::co_spawn(io, take_in_turn(&m, &order, who), asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty()) << "all three wait";
  m.unlock();
  EXPECT_FALSE(m.try_lock()) << "the first waiter's turn, not a newcomer's";
  asio::co_spawn(io, take_in_turn(&m, &order, 4), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace tosk_rt
