// A set of at most `capacity` values that forgets its oldest value to make
// room for a new one. It backs the replay guard of sealed messages and the
// once-only notices: when full it must not empty itself, since that would let
// every old value (an old message, an announced key) count as new again after
// a flood.
//
// Thread-safe: one mutex, held for a lookup and an insertion only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include <unordered_set>
#include <utility>

namespace tosk_daemon::state {

template <class T, class Hash = std::hash<T>>
class BoundedSet {
 public:
  explicit BoundedSet(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Inserts the value; true when it was not held. A full set first forgets
  // its oldest value.
  bool insert(T value) {
    std::lock_guard lock(mu_);
    if (set_.contains(value)) return false;
    if (order_.size() >= capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    set_.insert(value);
    order_.push_back(std::move(value));
    return true;
  }

  // Forgets the value; true when it was held. Linear in the size.
  bool erase(const T& value) {
    std::lock_guard lock(mu_);
    if (set_.erase(value) == 0) return false;
    order_.erase(std::find(order_.begin(), order_.end(), value));
    return true;
  }

  bool contains(const T& value) const {
    std::lock_guard lock(mu_);
    return set_.contains(value);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // The values held, oldest first.
  std::vector<T> items() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(order_.begin(), order_.end());
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<T, Hash> set_;  // guarded by mu_
  std::deque<T> order_;              // guarded by mu_; oldest first
};

}  // namespace tosk_daemon::state
