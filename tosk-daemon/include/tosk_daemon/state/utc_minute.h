// When something happened, for the user's notices: "2025-12-06 05:46 UTC".
#pragma once

#include <string>

#include "tosk_protocol/time.h"

namespace tosk_daemon::state {

// Empty for a time no calendar holds.
std::string utc_minute_text(tosk_protocol::TimestampMs ms);

}  // namespace tosk_daemon::state
