/*
 * Counts one use against a fixed window. Within window_ms of the window's start the count rises,
 * stopping at the uint32 maximum; otherwise a new window starts at now_ms with one use.
 */
#include "tosk_daemon/policy/rate.h"

#include <limits>

namespace tosk_daemon::policy::rate {

Window counted(std::optional<Window> current, std::uint64_t now_ms, std::uint64_t window_ms) {
  const Window w = current.value_or(Window{now_ms, 0});
  // A clock behind the start counts as no time elapsed.
  const std::uint64_t elapsed = now_ms > w.start ? now_ms - w.start : 0;
  if (elapsed < window_ms) {
    const bool full = w.count == std::numeric_limits<std::uint32_t>::max();
    return Window{w.start, full ? w.count : w.count + 1};
  }
  return Window{now_ms, 1};
}

}  // namespace tosk_daemon::policy::rate
