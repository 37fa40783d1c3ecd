/*
 * Formats Unix seconds as local HH:MM text or as a coarse age relative to now.
 */
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "tosk_view/format.h"

namespace tosk_view::format {

std::string abs_time(std::int64_t unix_secs) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // When localtime_r fails or the year is outside ±32767, the result is an empty string.
  if (localtime_r(&t, &tm) == nullptr) return {};
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < -32767 || year > 32767) return {};
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string rel_time(std::int64_t unix_secs) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock reading before the epoch is treated as zero.
  return rel_time(unix_secs, now < 0 ? 0 : static_cast<std::int64_t>(now));
}

std::string rel_time(std::int64_t unix_secs, std::int64_t now_secs) {
  // Saturate: a hostile ts must not overflow the difference.
  std::int64_t d = 0;
  // When ts > 0 the true difference is a large negative number, so it saturates to INT64_MIN and
  // reads "just now". Otherwise it saturates to INT64_MAX and reads as days.
  if (__builtin_sub_overflow(now_secs, unix_secs, &d)) d = unix_secs > 0 ? INT64_MIN : INT64_MAX;
  // This also covers future timestamps, where d is negative.
  if (d < 60) return "just now";
  // The division truncates, so d = 3599 gives "59m".
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 86400) return fmt::format("{}h", d / 3600);
  return fmt::format("{}d", d / 86400);
}

}  // namespace tosk_view::format
