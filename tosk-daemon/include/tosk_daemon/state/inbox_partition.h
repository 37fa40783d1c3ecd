// Which inbox partition (a folder under the inbox folder) takes the inbound
// records of the current user. The nick in the settings names it, so it must
// pass the nick rules before it becomes a path: a nick that fails them names
// no partition at all, and nothing is filed. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_daemon::state {

// The partition of records received while no nick (or an empty one) is set.
inline constexpr std::string_view anon_partition = "_anon";

// "_anon" without a nick or for an empty one; the nick in its normalised form
// when it passes the nick rules; the error "bad_nick" otherwise.
tosk_protocol::Result<std::string> partition_name(const std::optional<std::string>& nick);

}  // namespace tosk_daemon::state
