/*
 * Timer helpers that run on the calling coroutine's executor: one races a task against a deadline,
 * and the other sleeps and reports whether the wait ran out undisturbed.
 */
#include "tosk_rt/timeout.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tosk_rt {

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The `||` operator cancels whichever branch is still running, and the timer branch uses
  // use_tuple so that its aborted wait does not throw.
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  // Index 0 is op's branch, so true means op ended before the timer.
  co_return r.index() == 0;
}

Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(use_tuple);
  co_return !ec;
}

}  // namespace tosk_rt
