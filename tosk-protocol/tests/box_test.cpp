/*
 * Exercises the public-key box, the symmetric AEAD pair, the Secret holder and the random and
 * comparison helpers. In the box, a sender's X25519 secret and the recipient's public key seal a
 * message, and the recipient opens it with its own secret and the sender's public key. Each sealed
 * output checked is the plaintext length plus tag_len. Each altered input checked must come back
 * as an error, decrypt_failed or bad_key, never as plaintext.
 */
#include "tosk_protocol/crypto/box.h"

#include <gtest/gtest.h>

#include "tosk_protocol/crypto/random.h"

namespace tosk_protocol::crypto {
namespace {

TEST(Box, SealOpenRoundTripBetweenTwoKeys) {
  auto alice = X25519Secret::generate();
  auto bob = X25519Secret::generate();
  const auto nonce = random_array<nonce_len>();
  // The lengths run from an empty message to one longer than 65535 bytes.
  for (std::size_t len : {0, 1, 100, 70000}) {
    Bytes msg(len, 0x5a);
    // Alice seals to Bob's public key and Bob opens with Alice's public key, so both sides must
    // reach the same shared key for the round trip to succeed.
    auto sealed = box_seal(msg, nonce, bob.public_key(), alice);
    ASSERT_TRUE(sealed);
    // For the 100-byte message the sealed form is 100 + tag_len bytes, and the empty message seals
    // to the tag alone.
    EXPECT_EQ(sealed->size(), len + tag_len);
    auto opened = box_open(*sealed, nonce, alice.public_key(), bob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, msg);
  }
}

TEST(Box, OpenRefusesEveryAlteration) {
  auto alice = X25519Secret::generate();
  auto bob = X25519Secret::generate();
  auto eve = X25519Secret::generate();
  const auto nonce = random_array<nonce_len>();
  const Bytes sealed = *box_seal(as_bytes("attack at dawn"), nonce, bob.public_key(), alice);

  Bytes flipped = sealed;
  flipped[3] ^= 1;
  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_EQ(box_open(flipped, nonce, alice.public_key(), bob).error().code(), "decrypt_failed");
  EXPECT_EQ(box_open(sealed, other_nonce, alice.public_key(), bob).error().code(), "decrypt_failed");
  EXPECT_EQ(box_open(sealed, nonce, eve.public_key(), bob).error().code(), "decrypt_failed");
  EXPECT_EQ(box_open(sealed, nonce, alice.public_key(), eve).error().code(), "decrypt_failed");
  // Input shorter than the tag still yields decrypt_failed, not a separate length error.
  EXPECT_EQ(box_open(ByteView(sealed).first(tag_len - 1), nonce, alice.public_key(), bob)
                .error()
                .code(),
            "decrypt_failed");
  EXPECT_EQ(box_open(ByteView(sealed).first(sealed.size() - 1), nonce, alice.public_key(), bob)
                .error()
                .code(),
            "decrypt_failed");
}

TEST(Box, WeakPeerKeyIsRefused) {
  auto alice = X25519Secret::generate();
  const X25519Public zero{};
  EXPECT_EQ(box_seal(as_bytes("x"), {}, zero, alice).error().code(), "bad_key");
  // The key check comes first, so the 32 bytes of input are refused with bad_key rather than
  // decrypt_failed.
  EXPECT_EQ(box_open(Bytes(32), {}, zero, alice).error().code(), "bad_key");
}

TEST(Aead, RoundTripAndRefusals) {
  auto key = random_secret<32>();
  auto wrong = random_secret<32>();
  const auto nonce = random_array<nonce_len>();
  const Bytes sealed = aead_seal(as_bytes("body"), nonce, key);
  // aead_seal returns the bytes directly, while aead_open returns a result; the 4-byte body grows
  // to 4 + tag_len.
  EXPECT_EQ(sealed.size(), 4 + tag_len);
  EXPECT_EQ(*aead_open(sealed, nonce, key), Bytes({'b', 'o', 'd', 'y'}));
  EXPECT_FALSE(aead_open(sealed, nonce, wrong));
  EXPECT_FALSE(aead_open(ByteView(sealed).first(10), nonce, key));
  Bytes flipped = sealed;
  flipped.back() ^= 0x80;
  EXPECT_FALSE(aead_open(flipped, nonce, key));
  // Associated data must match.
  const Bytes with_ad = aead_seal(as_bytes("body"), nonce, key, as_bytes("hdr"));
  EXPECT_TRUE(aead_open(with_ad, nonce, key, as_bytes("hdr")));
  EXPECT_FALSE(aead_open(with_ad, nonce, key));
  EXPECT_EQ(aead_open({}, nonce, key).error().code(), "decrypt_failed");
}

TEST(Secret, MoveWipesTheSourceAndCloneCopies) {
  auto a = random_secret<32>();
  const auto before = ByteArray<32>();
  // Without this guard, the later is_zero check on the moved-from secret could pass even if the
  // move wiped nothing.
  ASSERT_FALSE(is_zero(a.view()));
  auto c = a.clone();
  EXPECT_TRUE(equal(a.view(), c.view()));
  Secret<32> b = std::move(a);
  EXPECT_TRUE(is_zero(a.view()));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_TRUE(equal(b.view(), c.view()));
  b.wipe();
  EXPECT_TRUE(equal(b.view(), before));
  // A Secret can be duplicated only through clone, never by copy construction or assignment.
  static_assert(!std::is_copy_constructible_v<Secret<32>>);
  static_assert(!std::is_copy_assignable_v<Secret<32>>);
}

TEST(Random, FillsAndComparesInConstantTime) {
  EXPECT_NE(random_array<32>(), random_array<32>());
  EXPECT_TRUE(equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(equal(as_bytes("abc"), as_bytes("abd")));
  // Unequal lengths compare unequal rather than matching on the shorter prefix.
  EXPECT_FALSE(equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(equal({}, {}));
  EXPECT_TRUE(is_zero(Bytes(5)));
  EXPECT_FALSE(is_zero(Bytes{0, 0, 1}));
}

}  // namespace
}  // namespace tosk_protocol::crypto
