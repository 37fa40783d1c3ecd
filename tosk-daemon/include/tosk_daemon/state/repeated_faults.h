// Log lines for a remote fault that a relay or a peer can repeat without
// end (an answer from an unknown key, mail that does not open): each fault,
// named by its fixed message, writes `lines_per_window` lines in a `window`,
// then one more each time its repeats past those reach a power of two from
// `first_count` on, so a long flood still says how large it grew; the rest
// go to the debug level, and each line written says how many were left out
// since the one before. The messages are the callers' literals, so the map
// stays small. Thread-safe: one mutex, held for a count only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

class RepeatedFaults {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t lines_per_window = 5;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::uint64_t first_count = 8;

  // Whether a line for `fault` may be written at `now`; when it may, how
  // many were left out since the last one written.
  std::optional<std::uint64_t> admit(std::string_view fault, Clock::time_point now);

  // A WARN line `fault` with `fields` (and "left_out" when some were) when
  // `admit` lets it through, a debug line otherwise.
  void warn(std::string_view fault, std::initializer_list<tosk_protocol::log::Field> fields = {}) {
    write(tosk_protocol::log::Level::warn, fault, fault, fields);
  }
  // The same for a fault whose line says more than its fixed name:
  // `message` (the fault with a detail the caller put in) is written within
  // the budget of `fault`.
  void warn_as(std::string_view fault, std::string_view message,
               std::initializer_list<tosk_protocol::log::Field> fields = {}) {
    write(tosk_protocol::log::Level::warn, fault, message, fields);
  }
  // The same at the ERROR level.
  void error(std::string_view fault, std::initializer_list<tosk_protocol::log::Field> fields = {}) {
    write(tosk_protocol::log::Level::error, fault, fault, fields);
  }

 private:
  void write(tosk_protocol::log::Level level, std::string_view fault, std::string_view message,
             std::initializer_list<tosk_protocol::log::Field> fields);

  struct Budget {
    Clock::time_point start{};
    std::size_t used = 0;
    std::uint64_t past = 0;  // repeats past `used` in this window
    std::uint64_t left_out = 0;
  };
  std::mutex mu_;
  std::map<std::string, Budget, std::less<>> faults_;  // under mu_
};

}  // namespace tosk_daemon::state
