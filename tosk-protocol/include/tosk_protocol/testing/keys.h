// Keys and room hashes for tests: every byte the same, so two fills give two
// distinct values.
#pragma once

#include <cstdint>

#include "tosk_protocol/ids.h"

namespace tosk_protocol::testing {

inline PeerKey key_of(std::uint8_t fill) {
  PeerKey k;
  k.bytes.fill(fill);
  return k;
}

inline RendezvousHash hash_of(std::uint8_t fill) {
  RendezvousHash h;
  h.bytes.fill(fill);
  return h;
}

}  // namespace tosk_protocol::testing
