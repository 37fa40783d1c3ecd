/*
 * Tests the prekey helpers. It covers the bytes a signed-prekey signature covers, message-key
 * derivation from two or three secrets and X25519 agreement. It also covers signing and checking
 * prekey bundles and single grants, including a grant checked against a pinned signing key.
 */
#include "tosk_protocol/prekey.h"

#include <gtest/gtest.h>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"

namespace tosk_protocol::prekey {
namespace {

using crypto::Secret;
using crypto::X25519Secret;

// Builds a 32-byte secret whose every byte is v, so the expected derivation input can be laid out
// by hand.
Secret<32> filled_secret(std::uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return Secret<32>(std::span<const std::uint8_t, 32>(b));
}

// 85 bytes: the 21-byte ASCII tag, then the 32-byte device key and then the 32-byte signed prekey.
TEST(SignedPrekeyPreimage, IsTagThenBothKeys) {
  PeerKey device, spk;
  device.bytes.fill(0x11);
  spk.bytes.fill(0x22);
  const auto pre = signed_prekey_preimage(device, spk);
  ASSERT_EQ(pre.size(), 85u);
  EXPECT_EQ(as_chars(ByteView(pre).first(21)), "tosk-signed-prekey-v1");
  EXPECT_EQ(hex::encode(ByteView(pre).subspan(21)),
            hex::encode(device.bytes) + hex::encode(spk.bytes));
}

// The key is BLAKE3 derive-key with context "tosk-sealed-key-v2" over the secrets joined in
// argument order, 64 or 96 bytes. Swapping the order, adding the third secret or using a plain
// BLAKE3 hash each give a different key.
TEST(DeriveMessageKey, KeyDerivationOverConcatenatedSecrets) {
  const auto a = filled_secret(1), b = filled_secret(2), c = filled_secret(3);
  Bytes two(64), three(96);
  std::fill(two.begin(), two.begin() + 32, 1);
  std::fill(two.begin() + 32, two.end(), 2);
  std::copy(two.begin(), two.end(), three.begin());
  std::fill(three.begin() + 64, three.end(), 3);

  const auto k2 = derive_message_key(a, b);
  const auto k3 = derive_message_key(a, b, &c);
  EXPECT_EQ(hex::encode(k2.view()), hex::encode(crypto::blake3_derive_key("tosk-sealed-key-v2", two)));
  EXPECT_EQ(hex::encode(k3.view()),
            hex::encode(crypto::blake3_derive_key("tosk-sealed-key-v2", three)));
  EXPECT_FALSE(crypto::equal(k2.view(), k3.view()));
  EXPECT_FALSE(crypto::equal(k2.view(), derive_message_key(b, a).view()));
  EXPECT_FALSE(crypto::equal(k2.view(), crypto::blake3(two)));
}

// Both sides reach the same shared secret, and a default-constructed peer key is refused with
// bad_key.
TEST(Dh, AgreesBothWaysAndRefusesZero) {
  auto a = X25519Secret::generate();
  auto b = X25519Secret::generate();
  auto ab = dh(a, b.public_key());
  auto ba = dh(b, a.public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(crypto::equal(ab->view(), ba->view()));
  auto zero = dh(a, PeerKey{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code(), "bad_key");
}

// Swapping device key and signed prekey fails with bad_signature, so the signature binds which key
// plays which role; mint_one_time with no argument makes 100 keys.
TEST(Bundle, SignedAndChecked) {
  auto device = X25519Secret::generate();
  auto spk = X25519Secret::generate();
  auto sign = crypto::Ed25519SigningKey::generate();
  auto one_time = mint_one_time(3);
  const PrekeyBundle bundle = make_bundle(device.public_key(), spk, sign, one_time);
  EXPECT_EQ(bundle.device_key, device.public_key());
  EXPECT_EQ(bundle.signed_prekey, spk.public_key());
  EXPECT_EQ(bundle.sign_key, sign.public_key().bytes);
  ASSERT_EQ(bundle.one_time.size(), 3u);
  EXPECT_EQ(bundle.one_time[2], one_time[2].public_key());
  EXPECT_TRUE(verify_bundle(bundle));
  EXPECT_EQ(mint_one_time().size(), 100u);

  PrekeyBundle swapped = bundle;
  std::swap(swapped.device_key, swapped.signed_prekey);
  EXPECT_EQ(verify_bundle(swapped).error().code(), "bad_signature");
}

TEST(Grant, VerifiedAgainstItsKeysAndThePinnedSigner) {
  auto device = X25519Secret::generate();
  auto spk = X25519Secret::generate();
  auto sign = crypto::Ed25519SigningKey::generate();
  PrekeyGrant grant{device.public_key(), spk.public_key(),
                    sign_signed_prekey(device.public_key(), spk.public_key(), sign),
                    sign.public_key().bytes, std::nullopt};
  // 161 bytes are two 32-byte keys, a 64-byte signature, a 32-byte signing key and the 00 option
  // tag; a one-time key adds its 32 bytes for 193.
  EXPECT_EQ(encode(grant).size(), 161u);
  grant.one_time = X25519Secret::generate().public_key();
  EXPECT_EQ(encode(grant).size(), 193u);

  EXPECT_TRUE(verify_grant(grant));
  EXPECT_TRUE(verify_grant(grant, sign.public_key().bytes));

  struct Case {
    std::string name;
    std::function<void(PrekeyGrant&)> change;
    std::optional<ByteArray<32>> pinned;
    std::string code;
  };
  auto other = crypto::Ed25519SigningKey::generate();
  // A change to any signed field gives bad_signature, a signing key that isn't a curve point gives
  // bad_key, and a correct signature by a key other than the pinned one gives sign_key_mismatch.
  std::vector<Case> cases = {
      {"other signed prekey", [](PrekeyGrant& g) { g.signed_prekey.bytes[0] ^= 1; }, {}, "bad_signature"},
      {"other device", [](PrekeyGrant& g) { g.device_key.bytes[31] ^= 1; }, {}, "bad_signature"},
      {"flipped signature", [](PrekeyGrant& g) { g.signed_prekey_sig.bytes[10] ^= 4; }, {}, "bad_signature"},
      {"signing key not a point", [](PrekeyGrant& g) { g.sign_key = {2}; }, {}, "bad_key"},
      {"validly signed by another key",
       [&](PrekeyGrant& g) {
         g.sign_key = other.public_key().bytes;
         g.signed_prekey_sig = sign_signed_prekey(g.device_key, g.signed_prekey, other);
       },
       sign.public_key().bytes, "sign_key_mismatch"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries into a later case.
    PrekeyGrant g = grant;
    c.change(g);
    auto r = verify_grant(g, c.pinned);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace tosk_protocol::prekey
