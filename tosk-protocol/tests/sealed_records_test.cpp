/*
 * Fixes the byte layouts of the sealed-message records. Prekey grants and bundles are fixed
 * 32/32/64/32-byte key fields followed by an optional one-time key or a counted list of them. The
 * SealedDm envelope is sender key, 24-byte nonce and length-prefixed ciphertext, and Signal is an
 * Offer/Answer variant. Each layout is round-tripped, then malformed and truncated inputs are
 * checked for the error they produce.
 */
#include "tosk_protocol/sealed_records.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_protocol {
namespace {

using tosk_protocol::testing::from_hex;
using tosk_protocol::testing::rep;
using tosk_protocol::testing::key_of;

// Each field is filled with its own byte so the hex shows where every field lies; one_time stays
// absent.
PrekeyGrant sample_grant() {
  PrekeyGrant g;
  g.device_key = key_of(0x01);
  g.signed_prekey = key_of(0x02);
  g.signed_prekey_sig.bytes.fill(0x03);
  g.sign_key.fill(0x04);
  return g;
}

TEST(PrekeyGrant, LayoutWithAndWithoutOneTimeKey) {
  PrekeyGrant g = sample_grant();
  const std::string head = rep("01", 32) + rep("02", 32) + rep("03", 64) + rep("04", 32);
  auto bytes = encode(g);
  // 32 + 32 + 64 + 32 = 160 fixed bytes, plus the 00 tag of the absent one-time key.
  EXPECT_EQ(bytes.size(), 161u);
  EXPECT_EQ(hex::encode(bytes), head + "00");
  EXPECT_EQ(decode<PrekeyGrant>(bytes), g);

  g.one_time = key_of(0x05);
  bytes = encode(g);
  EXPECT_EQ(bytes.size(), 193u);
  EXPECT_EQ(hex::encode(bytes), head + "01" + rep("05", 32));
  EXPECT_EQ(decode<PrekeyGrant>(bytes), g);
}

TEST(PrekeyBundle, OneTimeKeysAreCountedList) {
  PrekeyBundle b;
  b.device_key = key_of(0x0a);
  b.signed_prekey = key_of(0x0b);
  b.signed_prekey_sig.bytes.fill(0x0c);
  b.sign_key.fill(0x0d);
  for (int i = 0; i < 100; ++i) b.one_time.push_back(key_of(static_cast<std::uint8_t>(i)));
  const auto bytes = encode(b);
  // 100 is below 128, so the count fits in a single varint byte at offset 160.
  ASSERT_EQ(bytes.size(), 32u + 32 + 64 + 32 + 1 + 100 * 32);
  EXPECT_EQ(hex::encode(ByteView(bytes).first(160)),
            rep("0a", 32) + rep("0b", 32) + rep("0c", 64) + rep("0d", 32));
  EXPECT_EQ(bytes[160], 100);
  // This is the first byte of the hundredth key, which key_of filled with 99.
  EXPECT_EQ(bytes[161 + 99 * 32], 99);
  EXPECT_EQ(decode<PrekeyBundle>(bytes), b);
}

TEST(SealedDm, Layout) {
  SealedDm s;
  s.sender_key = key_of(0x11);
  s.nonce.fill(0x22);
  auto bytes = encode(s);
  // 32 key bytes, plus 24 nonce bytes, plus a one-byte zero length for the empty ciphertext.
  EXPECT_EQ(bytes.size(), 57u);
  EXPECT_EQ(hex::encode(bytes), rep("11", 32) + rep("22", 24) + "00");
  s.ciphertext = {0xaa, 0xbb};
  bytes = encode(s);
  EXPECT_EQ(hex::encode(bytes), rep("11", 32) + rep("22", 24) + "02aabb");
  EXPECT_EQ(decode<SealedDm>(bytes), s);
}

TEST(Signal, BinaryForms) {
  struct Case {
    Signal signal;
    std::string_view bytes;
  };
  // For Offer{300, ...}: index 00, then 300 as the varint ac02, candidate count 02, and each
  // candidate as a length followed by its UTF-8 text.
  const std::initializer_list<Case> cases = {
      {signal_kind::Answer{7, {}}, "010700"},
      {signal_kind::Offer{0, {}}, "000000"},
      {signal_kind::Offer{300, {"1.2.3.4:5", "[::1]:9"}},
       "00ac0202" "09312e322e332e343a35" "075b3a3a315d3a39"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(encode(c.signal)), c.bytes);
    EXPECT_EQ(decode<Signal>(from_hex(c.bytes)), c.signal) << c.bytes;
  }
}

TEST(SealedRecords, DecodeRefusals) {
  struct Case {
    std::string_view what;
    Decoded<Signal> got;
    DecodeErrc want;
  };
  // The count ff01 is 255, far more candidates than the input holds.
  const std::initializer_list<Case> cases = {
      {"signal index 2", decode<Signal>(from_hex("020700")), DecodeErrc::invalid_value},
      {"candidate not utf-8", decode<Signal>(from_hex("000701" "01ff")), DecodeErrc::bad_utf8},
      {"candidate count beyond input", decode<Signal>(from_hex("0007ff01")), DecodeErrc::unexpected_end},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::unexpected(c.want)) << c.what;

  auto grant = encode(sample_grant());
  // In a grant without a one-time key, the last byte is the option tag, and 02 means neither
  // absent nor present.
  grant.back() = 0x02;
  EXPECT_EQ(decode<PrekeyGrant>(grant), std::unexpected(DecodeErrc::bad_option));
}

TEST(SealedRecords, EveryTruncationFails) {
  PrekeyGrant g = sample_grant();
  g.one_time = key_of(0x09);
  SealedDm s;
  s.ciphertext = Bytes(40, 0x5a);
  const Bytes grant = encode(g);
  const Bytes sealed = encode(s);
  for (std::size_t n = 0; n < grant.size(); ++n) {
    // Any error is accepted for the grant, whereas the envelope must fail with unexpected_end at
    // every cut.
    EXPECT_FALSE(decode<PrekeyGrant>(ByteView(grant).first(n))) << n;
  }
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    EXPECT_EQ(decode<SealedDm>(ByteView(sealed).first(n)), std::unexpected(DecodeErrc::unexpected_end)) << n;
  }
}

}  // namespace
}  // namespace tosk_protocol
