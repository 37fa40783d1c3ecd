/*
 * Tests the ChaCha20-Poly1305 seal and open calls, which take a 32-byte secret key, a 64-bit
 * counter that forms the nonce, associated data and the text. A fixed vector pins the exact output
 * bytes. A case table checks that a change to the key, counter, data or ciphertext fails with
 * decrypt_failed, and an empty plaintext seals to the tag alone.
 */
#include "tosk_protocol/crypto/chachapoly.h"

#include <gtest/gtest.h>

#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol::crypto {
namespace {

Secret<32> counting_key() {
  ByteArray<32> k;
  // The key bytes are 0 through 31 in order, so the expected vector can be reproduced elsewhere.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return Secret<32>(k);
}

// Made with another implementation from the nonce 00000000 || LE64(counter),
// so a wrong byte order or prefix shows here.
TEST(ChachaPoly, MatchesAnIndependentImplementation) {
  const auto key = counting_key();
  const Bytes sealed =
      chachapoly_seal(key, 0x0102030405060708, as_bytes("ad"), as_bytes("counted nonce"));
  EXPECT_EQ(hex::encode(sealed), "9326d88adf5c8e380ac444af1678547129225ca4eb7b46f322cd7e9518");
  auto opened = chachapoly_open(key, 0x0102030405060708, as_bytes("ad"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_chars(*opened), "counted nonce");
}

TEST(ChachaPoly, OpenRefusesEveryAlteration) {
  const auto key = random_secret<32>();
  const Bytes sealed = chachapoly_seal(key, 7, as_bytes("ad"), as_bytes("payload"));
  ASSERT_EQ(sealed.size(), 7 + chachapoly_tag_len);
  Bytes flipped = sealed;
  flipped[0] ^= 1;
  const auto other_key = random_secret<32>();
  struct Case {
    const char* what;
    Result<Bytes> got;
  };
  // Each open runs once here, and the loop then names any failing case in its message.
  Case cases[] = {
      {"flipped byte", chachapoly_open(key, 7, as_bytes("ad"), flipped)},
      {"other counter", chachapoly_open(key, 8, as_bytes("ad"), sealed)},
      {"other data", chachapoly_open(key, 7, as_bytes("ae"), sealed)},
      {"other key", chachapoly_open(other_key, 7, as_bytes("ad"), sealed)},
      {"truncated", chachapoly_open(key, 7, as_bytes("ad"), ByteView(sealed).first(15))},
      {"empty", chachapoly_open(key, 7, as_bytes("ad"), {})},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test before error() is read from a case that unexpectedly opened.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().code(), "decrypt_failed") << c.what;
  }
}

TEST(ChachaPoly, EmptyPlaintextIsJustTheTag) {
  const auto key = random_secret<32>();
  const Bytes sealed = chachapoly_seal(key, 0, {}, {});
  EXPECT_EQ(sealed.size(), chachapoly_tag_len);
  auto opened = chachapoly_open(key, 0, {}, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace tosk_protocol::crypto
