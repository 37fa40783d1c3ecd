/*
 * Reads the system wall clock as seconds or milliseconds since the Unix epoch, clamping a clock
 * set before the epoch to zero.
 */
#include "tosk_protocol/time.h"

#include <chrono>

namespace tosk_protocol {

TimestampSecs now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

TimestampMs now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<TimestampMs>(ms);
}

}  // namespace tosk_protocol
