#include "tosk_rt/blocking.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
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
  // Written once the job is done: a kernel object, so the pool thread can
  // wake the caller without touching its runtime. -1 when none was made.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Job() {
    if (wake >= 0) ::close(wake);
  }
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
    if (state->wake >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(state->wake, &one, sizeof one);
    }
  });
  auto ex = co_await asio::this_coro::executor;
  // The caller waits on its own copy of the descriptor, which goes with it.
  const int mine = state->wake >= 0 ? ::fcntl(state->wake, F_DUPFD_CLOEXEC, 0) : -1;
  if (mine >= 0) {
    asio::posix::stream_descriptor woken(ex, mine);
    auto [ec] = co_await woken.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) throw boost::system::system_error(ec);
  }
  // Nothing can post into a runtime that may be gone by the time the job
  // ends, so without the descriptor the caller polls.
  asio::steady_timer timer(ex);
  while (!state->done.load(std::memory_order_acquire)) {
    timer.expires_after(poll_period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) throw boost::system::system_error(ec);
  }
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace tosk_rt
