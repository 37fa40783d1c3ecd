// The blocking pool: results and errors come back, and a caller that stops
// waiting leaves the job to finish on its own.
#include "tosk_rt/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tosk_rt/timeout.h"

namespace tosk_rt {
namespace {

using namespace std::chrono_literals;

template <class F>
void run_to_deadline(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(5s);
  ASSERT_TRUE(done) << "did not finish before the deadline";
}

Task<void> result_and_error() {
  const auto caller = std::this_thread::get_id();
  auto computing = run_blocking([caller] { return std::this_thread::get_id() == caller ? -1 : 42; });
  EXPECT_EQ(co_await std::move(computing), 42);
  EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller's side
  auto failing = run_blocking([]() -> int { throw std::runtime_error("job failed"); });
  try {
    (void)co_await std::move(failing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
}

TEST(Blocking, ResultsAndErrorsReachTheCaller) { run_to_deadline(result_and_error); }

Task<void> abandon(std::shared_ptr<std::atomic<int>> state) {
  auto slow = run_blocking([state] {
    std::this_thread::sleep_for(300ms);
    state->store(2);
  });
  // The caller gives up first; the job must not touch it afterwards.
  const bool in_time = co_await with_timeout(std::move(slow), 20ms);
  EXPECT_FALSE(in_time);
  state->store(1);
}

TEST(Blocking, AnAbandonedJobRunsToItsEnd) {
  auto state = std::make_shared<std::atomic<int>>(0);
  run_to_deadline([state] { return abandon(state); });
  EXPECT_EQ(state->load(), 1);
  for (int i = 0; i < 100 && state->load() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->load(), 2);
}

// The runtime goes while a job runs: the job's end wakes nothing of it.
TEST(Blocking, AJobOutlivesItsRuntime) {
  auto state = std::make_shared<std::atomic<int>>(0);
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [state]() -> Task<void> {
          auto slow = run_blocking([state] {
            while (state->load() == 0) std::this_thread::sleep_for(1ms);
            state->store(2);
          });
          co_await std::move(slow);
        },
        asio::detached);
    io.run_for(20ms);
  }
  state->store(1);
  for (int i = 0; i < 100 && state->load() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->load(), 2);
}

}  // namespace
}  // namespace tosk_rt
