// Samples shared by the client and server message tests: a sealed message and
// the nick "bob", each with its expected encoding.
#pragma once

#include <string>

#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/testing/hex.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_protocol::signaling::samples {

inline SealedDm sealed() {
  SealedDm s;
  s.sender_key = tosk_protocol::testing::key_of(0x11);
  s.nonce.fill(0x22);
  s.ciphertext = {0xaa, 0xbb};
  return s;
}

inline const std::string sealed_hex =
    tosk_protocol::testing::rep("11", 32) + tosk_protocol::testing::rep("22", 24) + "02aabb";

inline const std::string bob = "03626f62";

}  // namespace tosk_protocol::signaling::samples
