// The log level the entry reads from TOSK_LOG. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "tosk_protocol/log.h"

namespace tosk_client {

// The level named by TOSK_LOG's whole, untrimmed value: a number 1 (error)
// to 5 (trace) with at most one leading "+", or a level name in any case.
// Unset, a filter list, surrounding spaces or anything else give warn.
tosk_protocol::log::Level log_level_from_text(std::optional<std::string_view> value);

}  // namespace tosk_client
