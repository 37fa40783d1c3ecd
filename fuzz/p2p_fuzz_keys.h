// Fixed tunnel keys shared by the tunnel fuzz targets and the seed writer,
// so that a seed's first handshake message reads in the target. Test data,
// never used outside fuzzing.
#pragma once

#include <array>
#include <cstdint>

#include "tosk_protocol/crypto/x25519.h"

namespace fuzz_keys {

inline tosk_protocol::crypto::X25519Secret fixed_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return tosk_protocol::crypto::X25519Secret::from_bytes(tosk_protocol::crypto::Secret<32>(b));
}

// The responder the targets play, and the initiator the seeds speak as.
inline tosk_protocol::crypto::X25519Secret responder() { return fixed_key(1); }
inline tosk_protocol::crypto::X25519Secret initiator() { return fixed_key(101); }

// The conn id the routing target registers for the initiator's key.
inline constexpr std::uint64_t registered_id = 1;

}  // namespace fuzz_keys
