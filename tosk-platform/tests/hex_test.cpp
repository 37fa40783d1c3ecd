/*
 * Checks hex::decode into fixed-size byte arrays, the display helpers short_fingerprint and
 * truncate, and the blank check of validate_local_nick. Decoding accepts either letter case and
 * rejects a wrong length with a message naming the expected and actual digit counts. It also
 * rejects any byte that is not a hex digit.
 */
#include "tosk_platform/hex.h"

#include <gtest/gtest.h>

#include "tosk_platform/validate.h"

namespace tosk_platform {
namespace {

TEST(Hex, DecodeFixedSizes) {
  auto lower = hex::decode<16>("00112233445566778899aabbccddeeff");
  auto upper = hex::decode<16>("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  // Both cases decode to the same bytes, and the last two digits land in the last element.
  EXPECT_EQ((*lower)[15], 0xff);
  auto key = hex::decode<32>(std::string(64, 'f'));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 0xff);
}

TEST(Hex, DecodeRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The utf8 string has 32 bytes, so it passes the length check, which counts bytes, and fails
  // only at the digit check.
  std::string plus_first(32, '0'), plus_last(32, '0'), utf8(30, '0');
  plus_first[0] = '+';
  plus_last[31] = '+';
  utf8 += "\xc3\xa9";  // 32 bytes, one two-byte character
  const std::vector<Case> cases{
      {std::string(31, '0'), "hex length must be 32, got 31"},
      {std::string(33, '0'), "hex length must be 32, got 33"},
      {"", "hex length must be 32, got 0"},
      {plus_first, "invalid hex digit"},
      {plus_last, "invalid hex digit"},
      {utf8, "invalid hex digit"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode<16>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The expected length is twice the array size: 32 bytes need 64 digits.
  EXPECT_EQ(hex::decode<32>(std::string(63, '0')).error().message(), "hex length must be 64, got 63");
}

TEST(Hex, ShortFingerprint) {
  // The remaining 27 bytes are zero; only the first four bytes are shown, as eight digits followed
  // by an ellipsis.
  const tosk_protocol::ByteArray<32> key{0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
  EXPECT_EQ(hex::short_fingerprint(key), "0a1b2c3d\u2026");
}

TEST(Hex, Truncate) {
  const std::string digits(64, 'a');
  EXPECT_EQ(hex::truncate(digits, 12), std::string(12, 'a') + "\u2026");
  // A string of exactly the limit's length comes back unchanged, with no ellipsis.
  EXPECT_EQ(hex::truncate("exactly12byt", 12), "exactly12byt");
  EXPECT_EQ(hex::truncate("", 0), "");
  // A limit of zero leaves only the ellipsis when the text is non-empty, and an empty string stays
  // empty.
  EXPECT_EQ(hex::truncate("abc", 0), "\u2026");
  // Byte 2 falls inside "é": the cut steps back to a whole character.
  EXPECT_EQ(hex::truncate("a\xc3\xa9z", 2), "a\u2026");
  EXPECT_EQ(hex::truncate("a\xc3\xa9z", 3), "a\xc3\xa9\u2026");
}

TEST(Validate, LocalNick) {
  // Surrounding whitespace is trimmed, and only emptiness is checked at this stage.
  EXPECT_EQ(validate::validate_local_nick(" alice "), "alice");
  EXPECT_EQ(validate::validate_local_nick("Al Ice"), "Al Ice");  // the full rules run later
  // Every one of these, the three-byte sequence included, counts as blank and gets the same
  // message.
  for (std::string_view blank : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    auto r = validate::validate_local_nick(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nick must not be empty");
  }
}

}  // namespace
}  // namespace tosk_platform
