// A value behind an async mutex: the lock is awaited and may be held across
// suspension points (the relay link state while its event is published, the
// lobby while it is joined). The value is reached only through a guard.
// Thread-safe.
#pragma once

#include <optional>
#include <utility>

#include "tosk_daemon/rt/async_mutex.h"

namespace tosk_daemon::state {

template <class T>
class AsyncCell {
 public:
  AsyncCell(rt::Executor ex, T init) : mu_(std::move(ex)), value_(std::move(init)) {}
  AsyncCell(const AsyncCell&) = delete;
  AsyncCell& operator=(const AsyncCell&) = delete;

  // Access to the value while the lock is held; unlocks when destroyed.
  class Guard {
   public:
    Guard(rt::AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    rt::AsyncMutex::Guard g_;
    T* v_;
  };

  rt::Task<Guard> lock() {
    auto g = co_await mu_.lock();
    co_return Guard(std::move(g), &value_);
  }
  // The guard only when the lock is free now.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return Guard(rt::AsyncMutex::Guard(&mu_), &value_);
  }

  // A copy of the value, taken under the lock.
  rt::Task<T> get() {
    auto g = co_await lock();
    co_return *g;
  }
  rt::Task<void> set(T v) {
    auto g = co_await lock();
    *g = std::move(v);
  }

 private:
  rt::AsyncMutex mu_;
  T value_;
};

}  // namespace tosk_daemon::state
