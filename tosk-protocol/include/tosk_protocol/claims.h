// A named claim the relay holds: an advisory lease on a key by one nick until
// a time. Plain value; thread-safe to copy.
#pragma once

#include <string>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

struct ClaimEntry {
  std::string key;
  Nick holder;
  TimestampSecs expires_ts = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"key", &ClaimEntry::key}, Field{"holder", &ClaimEntry::holder},
                      Field{"expires_ts", &ClaimEntry::expires_ts}};
  }
  friend bool operator==(const ClaimEntry&, const ClaimEntry&) = default;
};

}  // namespace tosk_protocol
