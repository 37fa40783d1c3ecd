// Collecting the lines of the events that arrive on a subscribed connection
// until it goes quiet: the command line prints them after a command.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_ipc/client.h"
#include "tosk_ipc/format_event.h"

namespace tosk_ipc {

// Reads events until none arrives within `idle` (timed afresh for each one),
// the stream ends or fails, an event of kind `stop_kind` arrives (not listed),
// or `max_lines` lines are listed. Events the formatter prints no line for
// are skipped. The connection is consumed.
std::vector<std::string> drain_lines(IpcClient client, std::chrono::nanoseconds idle,
                                     std::optional<std::size_t> max_lines,
                                     std::optional<std::string_view> stop_kind,
                                     const EventFormatter& format = format_event);

}  // namespace tosk_ipc
