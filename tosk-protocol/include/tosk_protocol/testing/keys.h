// Keys and hashes for tests, every byte the same so that two fills give two
// distinct values, or numbered when a test needs thousands; and nicks known
// to be valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tosk_protocol/ids.h"

namespace tosk_protocol::testing {

inline PeerKey key_of(std::uint8_t fill) {
  PeerKey k;
  k.bytes.fill(fill);
  return k;
}

// The `i`th of many distinct keys, its number in the first four bytes.
inline PeerKey numbered_key(std::uint32_t i) {
  PeerKey k{};
  for (std::size_t b = 0; b < 4; ++b) k.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  k.bytes[31] = 0x4e;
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
