// Operations the relay outbox dropped, gathered into bursts: a flood that
// overflows the outbox once per queued operation is told to the user once,
// with its count, when it ends (no drop for `quiet_gap`), or every
// `longest_burst` while it goes on. Thread-safe: one mutex, held for a
// count or a look only.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tosk_daemon::state {

class OutboxDrops {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds quiet_gap{200};
  static constexpr std::chrono::seconds longest_burst{5};

  struct Burst {
    std::size_t dropped = 0;
    std::size_t messages = 0;  // of them, those that carried a message
  };

  // Counts `dropped` operations, `messages` of them messages, at `now`. True
  // when they open a burst: the caller then `settle`s it until it ends.
  bool note(std::size_t dropped, std::size_t messages, Clock::time_point now);
  // The burst's counts once it ended or ran `longest_burst` (the count starts
  // again; a drop after that opens a new burst); none while it goes on.
  std::optional<Burst> settle(Clock::time_point now);

 private:
  std::mutex mu_;
  Burst open_;                            // under mu_
  std::optional<Clock::time_point> began_;  // under mu_; none: no burst open
  Clock::time_point last_{};              // under mu_
};

}  // namespace tosk_daemon::state
