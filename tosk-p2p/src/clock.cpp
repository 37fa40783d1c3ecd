/*
 * Provides two clocks behind the Clock interface: one shared clock that reads
 * std::chrono::steady_clock and sleeps on Asio timers, and ManualClock, whose time moves only when
 * advance or advance_to_next is called. ManualClock keeps weak references to pending sleeps.
 * Advancing the time collects each sleep whose deadline has passed and wakes it through its
 * one-slot channel after the lock is released.
 */
#include "tosk_p2p/clock.h"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tosk_p2p {

namespace asio = boost::asio;
using tosk_rt::Task;
using tosk_rt::use_tuple;

namespace {

class SteadyClock : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(Duration d) override {
    if (d <= Duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(use_tuple);
    (void)ec;  // cancelled or elapsed: either way the sleep is over
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  // A function-local static, so it is built once and every caller shares the same instance.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

struct ManualClock::Sleeper {
  // The channel holds one token, so the single try_send in advance never has to wait.
  Sleeper(tosk_rt::Executor ex, Instant d) : wake(std::move(ex), 1), deadline(d) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  Instant deadline;
};

Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Task<void> ManualClock::sleep(Duration d) {
  // Zero or negative sleeps return at once and never register, so they need no advance to end.
  if (d <= Duration::zero()) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> s;
  {
    std::lock_guard lock(mu_);
    s = std::make_shared<Sleeper>(ex, now_ + d);
    // The list holds a weak reference and only the sleeping coroutine owns the Sleeper, so a sleep
    // whose frame is destroyed simply expires and is pruned later.
    sleepers_.push_back(s);
  }
  auto [ec] = co_await s->wake.async_receive(use_tuple);
  (void)ec;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const std::weak_ptr<Sleeper>& w) {
      auto s = w.lock();
      if (!s) return true;
      if (s->deadline > now_) return false;
      due.push_back(std::move(s));
      return true;
    });
  }
  // Sends happen after the lock is released, so no channel work runs while mu_ is held.
  for (auto& s : due) s->wake.try_send(boost::system::error_code{});
}

bool ManualClock::advance_to_next() {
  Duration step{};
  {
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [](const std::weak_ptr<Sleeper>& w) { return w.expired(); });
    if (sleepers_.empty()) return false;
    Instant next = Instant::max();
    for (auto& w : sleepers_)
      if (auto s = w.lock()) next = std::min(next, s->deadline);
    // Example: now_ at 10 s with live sleepers due at 12 s and 15 s gives a 2 s step, which wakes
    // only the 12 s one. A deadline already passed gives a zero step that just wakes it.
    step = std::max(next - now_, Duration::zero());
  }
  advance(step);
  return true;
}

}  // namespace tosk_p2p
