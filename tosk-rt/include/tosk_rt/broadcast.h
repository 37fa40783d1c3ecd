// A broadcast channel: a ring of the last N values. Every receiver sees the
// values sent after it subscribed; one more than N behind loses the oldest and
// is told how many it missed. Values are shared, never copied per receiver.
// Sending never waits: a slow receiver lags instead of slowing the sender.
// Thread-safe.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tosk_rt/asio.h"

namespace tosk_rt {

namespace broadcast_detail {
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

template <class T>
class Broadcast {
  static constexpr std::size_t min_prune_at = 16;
  struct Shared {
    std::mutex mu;
    std::size_t capacity;
    std::deque<std::shared_ptr<const T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    bool closed = false;
    std::vector<std::weak_ptr<broadcast_detail::Wakeup>> waiters;
    // A dropped receiver's entry pins its wake-up slot's memory until pruned.
    // With no event for a long time only subscribing prunes, so it does once
    // the list has doubled since the last prune: amortised constant work.
    std::size_t prune_at = min_prune_at;
  };

 public:
  // What one receive yields: a value, a count of values missed (the receiver
  // then continues with the oldest one kept), or the end of the channel.
  struct Received {
    std::shared_ptr<const T> value;
    std::uint64_t lagged = 0;
    bool closed = false;
  };

  class Receiver {
   public:
    Receiver(std::shared_ptr<Shared> s, Executor ex, std::uint64_t next)
        : s_(std::move(s)), wake_(std::make_shared<broadcast_detail::Wakeup>(std::move(ex), 1)),
          next_(next) {
      std::lock_guard lock(s_->mu);
      auto& ws = s_->waiters;
      if (ws.size() >= s_->prune_at) {
        std::erase_if(ws, [](const auto& w) { return w.expired(); });
        s_->prune_at = std::max(min_prune_at, 2 * ws.size());
      }
      ws.push_back(wake_);
    }

    // Without waiting: a value, a lag count, closed, or nothing yet (all empty).
    Received try_recv() {
      std::lock_guard lock(s_->mu);
      const std::uint64_t oldest = s_->next_seq - s_->ring.size();
      if (next_ < oldest) {
        Received r;
        r.lagged = oldest - next_;
        next_ = oldest;
        return r;
      }
      if (next_ < s_->next_seq) {
        Received r;
        r.value = s_->ring[static_cast<std::size_t>(next_ - oldest)];
        ++next_;
        return r;
      }
      Received r;
      r.closed = s_->closed;
      return r;
    }

    Task<Received> recv() {
      for (;;) {
        Received r = try_recv();
        if (r.value || r.lagged || r.closed) co_return r;
        auto [ec] = co_await wake_->async_receive(use_tuple);
        if (ec) co_return Received{nullptr, 0, true};
      }
    }

    // The position of the next value this receiver will take, on the
    // broadcast's count of values sent.
    std::uint64_t position() const {
      std::lock_guard lock(s_->mu);
      return next_;
    }

    // The signal `recv` waits on, for a caller that waits on it beside
    // something else (a timer). It carries no value, so a wake-up lost to a
    // cancelled wait loses nothing: `try_recv` again after any wake.
    broadcast_detail::Wakeup& wakeup() { return *wake_; }

   private:
    std::shared_ptr<Shared> s_;
    std::shared_ptr<broadcast_detail::Wakeup> wake_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>()) {
    s_->capacity = std::max<std::size_t>(capacity, 1);
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  Receiver subscribe(Executor ex) const {
    std::uint64_t next;
    {
      std::lock_guard lock(s_->mu);
      next = s_->next_seq;
    }
    return Receiver(s_, std::move(ex), next);
  }

  // How many values were ever sent: the position the next one will take.
  std::uint64_t sent() const {
    std::lock_guard lock(s_->mu);
    return s_->next_seq;
  }

  // Returns how many receivers were subscribed.
  std::size_t send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

  std::size_t send_shared(std::shared_ptr<const T> v) {
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return 0;
      s_->ring.push_back(std::move(v));
      if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
      ++s_->next_seq;
      wake = live_waiters_locked();
    }
    // Wake outside the lock; a full wake-up slot already means "look again".
    for (auto& w : wake) w->try_send(boost::system::error_code{});
    return wake.size();
  }

  void close() {
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      wake = live_waiters_locked();
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return live_waiters_locked().size();
  }

  // Wake-up entries held, live or dropped but not yet pruned. Never more than
  // twice the live receivers plus a small constant.
  std::size_t tracked() const {
    std::lock_guard lock(s_->mu);
    return s_->waiters.size();
  }

 private:
  std::vector<std::shared_ptr<broadcast_detail::Wakeup>> live_waiters_locked() const {
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> out;
    auto& ws = s_->waiters;
    std::erase_if(ws, [&](const auto& w) {
      auto p = w.lock();
      if (!p) return true;
      out.push_back(std::move(p));
      return false;
    });
    return out;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace tosk_rt
