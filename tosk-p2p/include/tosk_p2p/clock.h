// The time source of the tunnel code: a monotonic now and a cancellable
// sleep. The daemon uses the steady clock; tests drive a manual one, so that
// "5 requests 500 ms apart" is checked without waiting. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "tosk_rt/asio.h"

namespace tosk_p2p {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Completes after `d` (at once when `d` is not positive), or early when
  // the awaiting operation is cancelled.
  virtual tosk_rt::Task<void> sleep(Duration d) = 0;
};

// The steady clock with Asio timers.
std::shared_ptr<Clock> steady_clock();

// A clock that moves only when told to. Sleepers registered on any executor
// are woken by `advance`; the caller then runs its io_context.
class ManualClock : public Clock {
 public:
  Instant now() const override;
  tosk_rt::Task<void> sleep(Duration d) override;
  void advance(Duration d);
  // Moves to the earliest pending deadline; false when nobody sleeps.
  bool advance_to_next();

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  Instant now_{};
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
};

}  // namespace tosk_p2p
