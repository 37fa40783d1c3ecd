// A mutex whose lock is awaited, so it may be held across suspension points
// (a room store, the relay write half). Fair enough for our use: waiters are
// served in the order the channel queues them. Thread-safe.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <utility>

#include "tosk_rt/asio.h"

namespace tosk_rt {

class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : slot_(std::move(ex), 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock; the guard unlocks when destroyed. A wait that is
  // cancelled (a timeout race, shutdown) throws `system_error` with
  // `operation_aborted` into the caller and never yields a guard.
  Task<Guard> lock();
  // Takes the lock only if it is free.
  bool try_lock() { return slot_.try_send(boost::system::error_code{}); }
  void unlock();

 private:
  // Holding the lock = one token in a one-slot channel.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tosk_rt
