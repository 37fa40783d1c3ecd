// Awaiting a task on another executor, and cancelling it from the caller.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>

#include "tosk_rt/on_strand.h"

namespace tosk_rt {
namespace {

using namespace std::chrono_literals;

Task<int> seven() { co_return 7; }

Task<int> await_seven_on(Executor other) {
  auto op = on_strand(other, seven());
  co_return co_await std::move(op);
}

Task<void> until_stopped(asio::steady_timer& stop) { (void)co_await stop.async_wait(use_tuple); }

// Whichever ends first cancels the other.
Task<void> seven_or_stop(Executor other, asio::steady_timer& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto race = await_seven_on(other) || until_stopped(stop);
  (void)co_await std::move(race);
}

// The caller is cancelled after the task ended but before the caller
// resumed: the result still arrives and the forwarded cancellation, run
// after the caller moved on, touches nothing it dropped.
TEST(OnStrand, CancellationRacingTheEndIsHarmless) {
  asio::io_context caller_io;
  asio::io_context other_io;
  asio::steady_timer stop(caller_io, 1h);
  bool finished = false;
  asio::co_spawn(caller_io, seven_or_stop(other_io.get_executor(), stop), [&](std::exception_ptr) { finished = true; });
  caller_io.poll();  // both branches wait
  stop.cancel();     // the stop branch's end is queued first,
  other_io.poll();   // the task's result after it
  caller_io.poll();  // the race cancels the task's branch, which then resumes
  other_io.poll();   // the forwarded cancellation runs
  caller_io.poll();
  EXPECT_TRUE(finished);
}

Task<void> sleep_an_hour() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> await_sleep_on(Executor other) {
  auto op = on_strand(other, sleep_an_hour());
  co_await std::move(op);
}

TEST(OnStrand, CallerCancellationReachesTheTask) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(io, await_sleep_on(asio::make_strand(io)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = boost::system::error_code{};
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     ended = err.code();
                   }
                 }));
  io.poll();
  ASSERT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tosk_rt
