// Keys for tests: every byte the same, so two fills give two distinct keys.
#pragma once

#include <cstdint>

#include "tosk_protocol/ids.h"

namespace tosk_protocol::testing {

inline PeerKey key_of(std::uint8_t fill) {
  PeerKey k;
  k.bytes.fill(fill);
  return k;
}

}  // namespace tosk_protocol::testing
