#include "tosk_rt/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>

namespace tosk_rt {

namespace {

constexpr std::size_t pool_threads = 4;
constexpr auto poll_period = std::chrono::milliseconds(25);

asio::thread_pool& pool() {
  // Reachable for the process's life, deliberately never destroyed (see header).
  static auto* p = new asio::thread_pool(pool_threads);
  return *p;
}

// Shared by the caller and the pool thread. The pool thread touches nothing
// of the caller's runtime: a caller cancelled, or a runtime dropped, while
// the job runs leaves it only this to write into.
struct Job {
  std::function<void()> run;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

}  // namespace

Task<void> run_blocking_erased(std::function<void()> job) {
  auto state = std::make_shared<Job>();
  state->run = std::move(job);
  asio::post(pool(), [state] {
    try {
      state->run();
    } catch (...) {
      state->error = std::current_exception();
    }
    state->run = nullptr;
    state->done.store(true, std::memory_order_release);
  });
  // A short poll instead of a completion posted back: nothing can post into
  // a runtime that may be gone by the time the job ends.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->done.load(std::memory_order_acquire)) {
    timer.expires_after(poll_period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) throw boost::system::system_error(ec);
  }
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace tosk_rt
