// The one duration grammar of the command line (`--since`, `--ttl`): groups
// of ASCII digits each followed by a unit, d/h/m/s, in any order and
// repeated ("2h30m", "30s5m"); no signs, spaces or fractions. Pure apart
// from the clock read of the one-argument `parse_since`; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_cli::events {

// Milliseconds; products and sums saturate at the 64-bit maximum. Errors
// (code "invalid_duration"): "empty duration", "duration '{}' has a trailing
// number with no unit (use s/m/h/d)", "expected a number before '{}' in
// duration '{}'", "number too large to fit in target type", "unknown unit
// '{}' in duration '{}' (use s/m/h/d)".
tosk_protocol::Result<std::uint64_t> parse_duration_ms(std::string_view text);

// A plain unsigned decimal is an absolute Unix time in milliseconds;
// anything else a duration back from `now_ms`, floored at 0.
tosk_protocol::Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now_ms);
// The same against the system clock.
tosk_protocol::Result<std::uint64_t> parse_since(std::string_view text);

// An optional "+" then ASCII digits only, fitting 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace tosk_cli::events
