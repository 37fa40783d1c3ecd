#include "tosk_protocol/claims.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

TEST(ClaimEntry, Forms) {
  const ClaimEntry c{.key = "k", .holder = *Nick::try_new("bob"), .expires_ts = 1};
  const auto bytes = encode(c);
  // expires_ts 1 is zig-zag 0x02, the last byte.
  EXPECT_EQ(hex::encode(bytes), "016b" "03626f62" "02");
  EXPECT_EQ(decode<ClaimEntry>(bytes), c);
  EXPECT_EQ(to_json_text(c), R"({"key":"k","holder":"bob","expires_ts":1})");
  auto v = to_json_value(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), R"({"expires_ts":1,"holder":"bob","key":"k"})");
}

TEST(ClaimEntry, ListIsCountThenEntries) {
  const std::vector<ClaimEntry> list = {
      {.key = "a", .holder = *Nick::try_new("x"), .expires_ts = -1},
      {.key = "b", .holder = *Nick::try_new("y"), .expires_ts = 64}};
  const auto bytes = encode(list);
  EXPECT_EQ(hex::encode(bytes), "02" "0161" "0178" "01" "0162" "0179" "8001");
  EXPECT_EQ(decode<std::vector<ClaimEntry>>(bytes), list);
  // A hostile count larger than the bytes left is refused before allocating.
  EXPECT_FALSE(decode<std::vector<ClaimEntry>>(*hex::decode_vec("ffffffff0f0161")));
}

}  // namespace
}  // namespace tosk_protocol
