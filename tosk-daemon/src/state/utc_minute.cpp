/*
 * Formats a millisecond time stamp as year-month-day hour:minute followed by UTC, dropping seconds
 * and milliseconds, or returns an empty string when gmtime_r fails.
 */
#include "tosk_daemon/state/utc_minute.h"

#include <fmt/format.h>

#include <ctime>

namespace tosk_daemon::state {

std::string utc_minute_text(tosk_protocol::TimestampMs ms) {
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace tosk_daemon::state
