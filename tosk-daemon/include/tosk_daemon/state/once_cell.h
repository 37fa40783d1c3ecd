// A value set at most once (the tunnel manager, stored when tunnels start).
// Readers that find it empty treat the thing as not running. Thread-safe.
#pragma once

#include <mutex>
#include <optional>

namespace tosk_daemon::state {

template <class T>
class OnceCell {
 public:
  // Stores `v` when empty; false (and `v` dropped) when a value was set before.
  bool set(T v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace tosk_daemon::state
