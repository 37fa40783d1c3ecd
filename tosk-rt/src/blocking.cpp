#include "tosk_rt/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tosk_rt {

namespace {

constexpr std::size_t pool_threads = 4;

asio::thread_pool& pool() {
  // Reachable for the process's life, deliberately never destroyed (see header).
  static auto* p = new asio::thread_pool(pool_threads);
  return *p;
}

Task<void> run_job(std::function<void()> job) {
  job();
  co_return;
}

}  // namespace

Task<void> run_blocking_erased(std::function<void()> job) {
  auto op = asio::co_spawn(pool().get_executor(), run_job(std::move(job)), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace tosk_rt
