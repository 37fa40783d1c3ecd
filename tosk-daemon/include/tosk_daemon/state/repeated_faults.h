// Log lines for a remote fault that a relay or a peer can repeat without
// end (an answer from an unknown key, mail that does not open): each fault,
// named by its fixed message, writes at most `lines_per_window` lines in a
// `window`; the rest go to the debug level, and the next line written says
// how many were left out. The messages are the callers' literals, so the
// map stays small. Thread-safe: one mutex, held for a count only.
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

  // Whether a line for `fault` may be written at `now`; when it may, how
  // many were left out since the last one written.
  std::optional<std::uint64_t> admit(std::string_view fault, Clock::time_point now);

  // A WARN line `fault` with `fields` (and "left_out" when some were) when
  // `admit` lets it through, a debug line otherwise.
  void warn(std::string_view fault, std::initializer_list<tosk_protocol::log::Field> fields = {});

 private:
  struct Budget {
    Clock::time_point start{};
    std::size_t used = 0;
    std::uint64_t left_out = 0;
  };
  std::mutex mu_;
  std::map<std::string, Budget, std::less<>> faults_;  // under mu_
};

}  // namespace tosk_daemon::state
