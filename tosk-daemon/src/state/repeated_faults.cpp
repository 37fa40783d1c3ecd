/*
 * Limits log lines per fault name. Each fault may write lines_per_window lines per window. After
 * that, an occurrence is written only once its count past the budget reaches first_count and is a
 * power of two, and each written line reports how many were left out since the previous one.
 * Occurrences that are left out go to the debug log instead.
 */
#include "tosk_daemon/state/repeated_faults.h"

#include <bit>
#include <utility>
#include <vector>

namespace tosk_daemon::state {

namespace log = tosk_protocol::log;

std::optional<std::uint64_t> RepeatedFaults::admit(std::string_view fault, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(fault);
  if (it == faults_.end()) it = faults_.emplace(std::string(fault), Budget{now, 0, 0}).first;
  Budget& b = it->second;
  // A new window starts the budget over, but left_out survives, so the next written line still
  // counts what the old window suppressed.
  if (now - b.start >= window) {
    b.start = now;
    b.used = 0;
    b.past = 0;
  }
  if (b.used < lines_per_window) {
    ++b.used;
    return std::exchange(b.left_out, 0);
  }
  ++b.past;
  // For example, with first_count 4 the 4th, 8th, 16th and 32nd occurrences past the budget are
  // written.
  if (b.past >= first_count && std::has_single_bit(b.past)) return std::exchange(b.left_out, 0);
  ++b.left_out;
  return std::nullopt;
}

void RepeatedFaults::write(log::Level level, std::string_view fault, std::string_view message,
                           std::initializer_list<log::Field> fields) {
  const auto left_out = admit(fault, Clock::now());
  if (!left_out) {
    log::debug(message, fields);
    return;
  }
  std::vector<log::Field> all;
  all.reserve(fields.size() + 2);
  all.emplace_back(log::message_field, message);
  all.insert(all.end(), fields.begin(), fields.end());
  if (*left_out > 0) all.emplace_back("left_out", *left_out);
  log::write(log::Event{level, all});
}

}  // namespace tosk_daemon::state
