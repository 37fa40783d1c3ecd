// Time stamps: seconds (signed, zig-zag in binary) and milliseconds (unsigned,
// plain varint). Both read 0 when the clock is before 1970.
#pragma once

#include <cstdint>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

using TimestampSecs = std::int64_t;
using TimestampMs = std::uint64_t;

TimestampSecs now_secs();
TimestampMs now_ms();

// When a user was last seen: never, or at a seconds stamp.
struct LastSeenNever {
  static constexpr std::string_view wire_name = "Never";
  static constexpr bool unit = true;
  friend bool operator==(const LastSeenNever&, const LastSeenNever&) = default;
};
struct LastSeenAt {
  static constexpr std::string_view wire_name = "At";
  static constexpr bool newtype = true;
  TimestampSecs value = 0;
  friend bool operator==(const LastSeenAt&, const LastSeenAt&) = default;
};
struct LastSeen : OneOf<LastSeenNever, LastSeenAt> {
  using OneOf::OneOf;
};

}  // namespace tosk_protocol
