// A value that tasks share and change across suspension points: the value and
// the async mutex that guards it, kept together in one shared object (a mesh
// room, a room log store). Reach `value` only while holding a guard from
// `mu.lock()` or a successful `mu.try_lock()`.
#pragma once

#include <memory>
#include <utility>

#include "tosk_daemon/rt/async_mutex.h"

namespace tosk_daemon::state {

template <class T>
struct Locked {
  Locked(rt::Executor ex, T v) : mu(std::move(ex)), value(std::move(v)) {}

  rt::AsyncMutex mu;
  T value;
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

template <class T>
SharedLocked<T> make_locked(rt::Executor ex, T v) {
  return std::make_shared<Locked<T>>(std::move(ex), std::move(v));
}

}  // namespace tosk_daemon::state
