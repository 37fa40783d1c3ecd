/*
 * Checks BLAKE2s hashing, HMAC-BLAKE2s and the two-output HKDF against fixed answers. blake2s and
 * hmac_blake2s take their input as several parts, which these tests expect to be hashed as one
 * concatenated input.
 */
#include "tosk_p2p/crypto/kdf.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_p2p::crypto {
namespace {

using tosk_protocol::as_bytes;
using tosk_protocol::hex::encode;

// Expected values come from an independent implementation (RFC 2104 HMAC and
// the HKDF of the Noise framework over BLAKE2s-256).
TEST(Kdf, Blake2sKnownAnswers) {
  EXPECT_EQ(encode(blake2s({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(encode(blake2s(as_bytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Splitting the input into "a" and "bc" must give the same digest as hashing "abc" whole.
  EXPECT_EQ(blake2s(as_bytes("a"), as_bytes("bc")), blake2s(as_bytes("abc")));
}

TEST(Kdf, HmacKnownAnswer) {
  // The message is passed as two parts that join into one sentence.
  const auto mac = hmac_blake2s(as_bytes("key"), as_bytes("The quick brown fox "),
                                as_bytes("jumps over the lazy dog"));
  EXPECT_EQ(encode(mac.view()), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(Kdf, HkdfTwoOutputs) {
  tosk_protocol::ByteArray<32> ck;
  // Fills the 32-byte chaining key with the bytes 0 to 31 so the input is fixed and repeatable.
  for (std::size_t i = 0; i < ck.size(); ++i) ck[i] = static_cast<std::uint8_t>(i);
  const auto out = hkdf2(Secret<32>(ck), as_bytes("input key material"));
  EXPECT_EQ(encode(out.first.view()),
            "93e2a65883e34ac95485f5d0aa4b09163a4e944dab8cf9406d3a138e362851c6");
  EXPECT_EQ(encode(out.second.view()),
            "dd6fae42afdb2a41170f44dc5b885ec4cfd17c8dd324d38b390c548630dd0a83");
}

}  // namespace
}  // namespace tosk_p2p::crypto
