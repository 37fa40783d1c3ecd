/*
 * Checks the X25519 wrapper against the RFC 7748 test vectors and its own guarantees. secret_hex
 * and public_hex build keys from hex. x25519 combines a secret with a peer public key into a
 * shared value, and a refused exchange comes back as an error with code "bad_key". Beyond the
 * vectors, generated keys must agree in both directions, and cloning a secret must keep its public
 * key.
 */
#include "tosk_protocol/crypto/x25519.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol::crypto {
namespace {

X25519Secret secret_hex(std::string_view h) {
  auto b = *hex::decode<32>(h);
  return X25519Secret::from_bytes(Secret<32>(std::span<const std::uint8_t, 32>(b)));
}
X25519Public public_hex(std::string_view h) { return {*hex::decode<32>(h)}; }

TEST(X25519, Rfc7748SingleScalarMultiplications) {
  struct Case {
    std::string_view scalar, u, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
            "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
           {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
            "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}}) {
    auto shared = x25519(secret_hex(c.scalar), public_hex(c.u));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex::encode(shared->view()), c.out);
  }
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
  // Both start as the byte 9 followed by 31 zeros, the u-coordinate of the curve's base point.
  ByteArray<32> k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519(X25519Secret::from_bytes(Secret<32>(std::span<const std::uint8_t, 32>(k))),
                       X25519Public{u});
    ASSERT_TRUE(next);
    // Each round the old scalar becomes the next u and the result becomes the next scalar, so
    // these two assignments must stay in this order.
    u = k;
    std::copy(next->view().begin(), next->view().end(), k.begin());
    // The vector is checked after the first round and again after the thousandth.
    if (i == 1) {
      EXPECT_EQ(hex::encode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex::encode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = secret_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = secret_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  // Each side's public key must match the vector before the shared secret is compared in both
  // directions.
  EXPECT_EQ(alice.public_key().to_hex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.public_key().to_hex(),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex::encode(x25519(alice, bob.public_key())->view()), shared);
  EXPECT_EQ(hex::encode(x25519(bob, alice.public_key())->view()), shared);
}

TEST(X25519, RefusesSmallOrderPublicKeys) {
  auto ours = X25519Secret::generate();
  // u = 0, u = 1 and a point of order 8: each forces an all-zero result.
  for (std::string_view u : {"0000000000000000000000000000000000000000000000000000000000000000",
                             "0100000000000000000000000000000000000000000000000000000000000000",
                             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto r = x25519(ours, public_hex(u));
    ASSERT_FALSE(r) << u;
    // All three are refused with the same error code rather than returning the all-zero shared
    // value.
    EXPECT_EQ(r.error().code(), "bad_key");
  }
}

TEST(X25519, GeneratedKeysAgree) {
  auto a = X25519Secret::generate();
  auto b = X25519Secret::generate();
  // Distinct public keys rule out generate returning a fixed key.
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(hex::encode(x25519(a, b.public_key())->view()),
            hex::encode(x25519(b, a.public_key())->view()));
  // clone must carry the secret itself, since the public key is derived from it.
  auto a2 = a.clone();
  EXPECT_EQ(a2.public_key(), a.public_key());
}

}  // namespace
}  // namespace tosk_protocol::crypto
