/*
 * Tests the Ed25519 wrapper: signing keys built from a 32-byte seed, signatures compared with
 * fixed vectors, and verify_strict, which reports bad_key for an encoding that is not a curve
 * point and bad_signature for all other failures shown here. Altered messages, flipped signature
 * bits, a scalar raised by the table L, another key and small-order keys must all fail.
 * is_curve_point is checked on small hand-picked y values, and cloning and signing are checked for
 * determinism.
 */
#include "tosk_protocol/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol::crypto {
namespace {

// Dereferences the decode result directly, so each call must pass exactly 64 hex digits.
Secret<32> seed_hex(std::string_view h) {
  auto b = *hex::decode<32>(h);
  return Secret<32>(std::span<const std::uint8_t, 32>(b));
}
Ed25519Public key_hex(std::string_view h) { return {*hex::decode<32>(h)}; }

// Seed, public key, message and signature as hex; the message may be empty.
struct Rfc8032Case {
  std::string_view seed, pub, msg, sig;
};
const std::initializer_list<Rfc8032Case> rfc8032 = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032SignAndVerify) {
  for (const auto& c : rfc8032) {
    auto key = Ed25519SigningKey::from_seed(seed_hex(c.seed));
    EXPECT_EQ(hex::encode(key.public_key().bytes), c.pub);
    const Bytes msg = *hex::decode_vec(c.msg);
    const Sig64 sig = key.sign(msg);
    EXPECT_EQ(hex::encode(sig.bytes), c.sig);
    // Verifies under the key decoded from the vector rather than the key object, so the listed
    // public key bytes are checked too.
    EXPECT_TRUE(verify_strict(key_hex(c.pub), msg, sig));
  }
}

TEST(Ed25519, RefusesAlteredMessagesSignaturesAndKeys) {
  const auto& c = *rfc8032.begin();
  const auto pub = key_hex(c.pub);
  const Sig64 sig{*hex::decode<64>(c.sig)};
  const Bytes msg = {};

  EXPECT_EQ(verify_strict(pub, as_bytes("x"), sig).error(), VerifyError::bad_signature);
  // Bits 0 to 255 lie in R and 256 to 511 in S; flipping any single one must fail.
  for (std::size_t bit : {0u, 100u, 255u, 256u, 300u, 511u}) {
    Sig64 bad = sig;
    bad.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(verify_strict(pub, msg, bad).error(), VerifyError::bad_signature) << bit;
  }
  // S + L verifies under lax rules; strict verification refuses it.
  static constexpr ByteArray<32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0x10};
  Sig64 malleable = sig;
  // Adds the 32-byte little-endian table to the S half byte by byte with carry; a carry out of the
  // top byte is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = malleable.bytes[32 + i] + order[i] + carry;
    malleable.bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(verify_strict(pub, msg, malleable).error(), VerifyError::bad_signature);

  auto other = Ed25519SigningKey::generate();
  EXPECT_EQ(verify_strict(other.public_key(), msg, sig).error(), VerifyError::bad_signature);
}

// Which encodings decompress: y values checked by hand for whether
// (y^2 - 1) / (d y^2 + 1) is a square modulo 2^255 - 19.
TEST(Ed25519, CurvePointDecompression) {
  struct Case {
    std::uint8_t y;
    bool point;
  };
  for (const auto& c : std::initializer_list<Case>{{0, true},  {1, true},  {2, false},
                                                   {3, true},  {4, true},  {7, false},
                                                   {8, false}, {9, true},  {11, false},
                                                   {12, false}, {13, false}, {14, true}}) {
    // Only byte 0 is set, so the encoded y is the small value c.y with a clear sign bit.
    Ed25519Public k;
    k.bytes[0] = c.y;
    EXPECT_EQ(is_curve_point(k), c.point) << int(c.y);
    if (!c.point) {
      // A non-point key yields bad_key even with an all-zero signature.
      EXPECT_EQ(verify_strict(k, {}, Sig64{}).error(), VerifyError::bad_key) << int(c.y);
    }
  }
  EXPECT_TRUE(is_curve_point(key_hex(rfc8032.begin()->pub)));
}

TEST(Ed25519, SmallOrderKeysAreBadSignaturesNotBadKeys) {
  // The neutral element (y = 1) and the point of order 2 (y = -1).
  for (std::string_view k : {"0100000000000000000000000000000000000000000000000000000000000000",
                             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_TRUE(is_curve_point(key_hex(k))) << k;
    // With the identity as key, R = identity and S = 0 would pass lax checks.
    Sig64 sig{};
    sig.bytes[0] = 1;
    EXPECT_EQ(verify_strict(key_hex(k), as_bytes("m"), sig).error(), VerifyError::bad_signature);
  }
  EXPECT_EQ(display(VerifyError::bad_key), "invalid signing key");
  EXPECT_EQ(display(VerifyError::bad_signature), "bad signature");
}

TEST(Ed25519, SeedDeterminesTheKey) {
  auto a = Ed25519SigningKey::from_seed(seed_hex(rfc8032.begin()->seed));
  // The clone keeps the public key and signs identically, as Ed25519 signing is deterministic.
  auto b = a.clone();
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.sign(as_bytes("hello")), b.sign(as_bytes("hello")));
  // A fresh random key differs from the fixed seed's key.
  EXPECT_NE(Ed25519SigningKey::generate().public_key(), a.public_key());
}

}  // namespace
}  // namespace tosk_protocol::crypto
