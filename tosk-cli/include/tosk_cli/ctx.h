// The output format of one invocation. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace tosk_cli::ctx {

// Declaration order is the order of the value list in help and errors.
enum class Format : std::uint8_t { human, binary, json };

}  // namespace tosk_cli::ctx
