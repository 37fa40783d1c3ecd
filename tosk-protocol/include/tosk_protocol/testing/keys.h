// Keys and hashes for tests, every byte the same so that two fills give two
// distinct values; and nicks known to be valid.
#pragma once

#include <cstdint>
#include <string_view>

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

// A nick the test knows to be valid.
inline Nick nick_of(std::string_view s) { return *Nick::try_new(s); }

}  // namespace tosk_protocol::testing
