/*
 * Pins down the BBS record codecs. The tests check exact binary bytes with round trips, and JSON
 * text in field order against a JSON value whose dump sorts keys. They also check that nicks are
 * trimmed and lower-cased on decode and that every truncation fails. Finally they cover
 * BbsTargetKind's exact-text parse and its one-byte index.
 */
#include "tosk_protocol/bbs.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"
#include "tosk_protocol/testing/keys.h"

namespace tosk_protocol {
namespace {

using tosk_protocol::testing::from_hex;
using tosk_protocol::testing::nick_of;

BbsThread sample_thread() {
  return BbsThread{.id = 1,
                   .nick = nick_of("bob"),
                   .subject = "s",
                   .text = "t",
                   .ts = 1000,
                   .pot = Flux{"5"},
                   .upvotes = 2,
                   .reply_count = 3,
                   .last_reply_ts = -1};
}

TEST(BbsThread, BinaryForm) {
  const auto bytes = encode(sample_thread());
  // ts 1000 is zig-zag: d0 0f.
  EXPECT_EQ(hex::encode(bytes), "02" "03626f62" "0173" "0174" "d00f" "0135" "02" "03" "01");
  EXPECT_EQ(decode<BbsThread>(bytes), sample_thread());
}

TEST(BbsThread, JsonForms) {
  EXPECT_EQ(to_json_text(sample_thread()),
            R"({"id":1,"nick":"bob","subject":"s","text":"t","ts":1000,"pot":"5","upvotes":2,)"
            R"("reply_count":3,"last_reply_ts":-1})");
  auto v = to_json_value(sample_thread());
  ASSERT_TRUE(v);
  // The value form dumps keys alphabetically, unlike to_json_text, which keeps field order.
  EXPECT_EQ(dump_json(*v),
            R"({"id":1,"last_reply_ts":-1,"nick":"bob","pot":"5","reply_count":3,"subject":"s",)"
            R"("text":"t","ts":1000,"upvotes":2})");
}

TEST(BbsReply, BinaryAndJsonForms) {
  const BbsReply r{.id = 5,
                   .thread_id = 42,
                   .nick = nick_of("bob"),
                   .subject = "",
                   .text = "yo",
                   .ts = 0,
                   .pot = Flux{"0"},
                   .upvotes = 0};
  const auto bytes = encode(r);
  // id 5 and thread_id 42 zig-zag to 0a and 54, the empty subject is a lone 00 length, and pot "0"
  // is a length-1 string.
  EXPECT_EQ(hex::encode(bytes), "0a" "54" "03626f62" "00" "02796f" "00" "0130" "00");
  EXPECT_EQ(decode<BbsReply>(bytes), r);
  EXPECT_EQ(to_json_text(r),
            R"({"id":5,"thread_id":42,"nick":"bob","subject":"","text":"yo","ts":0,"pot":"0","upvotes":0})");
}

TEST(BbsRecords, NickIsReadLikeUserInput) {
  // " BOB " arrives from the relay; it is trimmed and lower-cased.
  auto ok = decode<BbsReply>(from_hex("0a54" "05" "20424f4220" "00" "00" "00" "00" "00"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->nick.str(), "bob");
  // A nick with a space inside fails the whole record.
  EXPECT_EQ(decode<BbsReply>(from_hex("0a54" "03" "622062" "00" "00" "00" "00" "00")),
            std::unexpected(DecodeErrc::invalid_value));
}

TEST(BbsRecords, TruncationAtEveryLengthFails) {
  const auto bytes = encode(sample_thread());
  // Every proper prefix, including the empty one, must report unexpected_end rather than decode as
  // a shorter record or fail with another error.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(decode<BbsThread>(ByteView(bytes).first(n)), std::unexpected(DecodeErrc::unexpected_end))
        << n;
  }
}

TEST(ChatEntries, TimestampIsPlainVarint) {
  const ThreadChatEntry t{.id = 7, .thread_id = 42, .nick = nick_of("al"), .text = "hi", .ts = 1000};
  const auto tb = encode(t);
  // ts 1000 is a plain varint, e8 07: 1000 = 7·128 + 104, and 104 | 0x80 = 0xe8. BbsThread's
  // zig-zag ts gave d0 0f instead.
  EXPECT_EQ(hex::encode(tb), "0e" "54" "02616c" "026869" "e807");
  EXPECT_EQ(decode<ThreadChatEntry>(tb), t);
  EXPECT_EQ(to_json_text(t), R"({"id":7,"thread_id":42,"nick":"al","text":"hi","ts":1000})");

  const CohortChatEntry c{.id = -1, .cohort_id = 3, .nick = nick_of("al"), .text = "", .ts = 0};
  const auto cb = encode(c);
  // id -1 zig-zags to 01 and cohort_id 3 to 06; the empty text and ts 0 are single 00 bytes.
  EXPECT_EQ(hex::encode(cb), "01" "06" "02616c" "00" "00");
  EXPECT_EQ(decode<CohortChatEntry>(cb), c);
  EXPECT_EQ(to_json_text(c), R"({"id":-1,"cohort_id":3,"nick":"al","text":"","ts":0})");
}

TEST(BbsTargetKind, ParsesExactText) {
  struct Case {
    std::string_view text;
    std::optional<BbsTargetKind> want;
  };
  // Matching is exact, so case changes, surrounding spaces and near spellings are all refused.
  for (const auto& c : std::initializer_list<Case>{{"thread", BbsTargetKind::Thread},
                                                   {"reply", BbsTargetKind::Reply},
                                                   {"Thread", std::nullopt},
                                                   {" thread", std::nullopt},
                                                   {"thread ", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"replies", std::nullopt}}) {
    auto k = parse_bbs_target_kind(c.text);
    if (c.want) {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(*k, *c.want);
      // as_str gives back exactly the text that was parsed.
      EXPECT_EQ(as_str(*k), c.text);
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().code(), "bad_arg");
      EXPECT_EQ(k.error().message(), "kind must be 'thread' or 'reply', got " + std::string(c.text));
    }
  }
}

TEST(BbsTargetKind, BinaryIndex) {
  EXPECT_EQ(encode(BbsTargetKind::Thread), Bytes{0x00});
  EXPECT_EQ(encode(BbsTargetKind::Reply), Bytes{0x01});
  EXPECT_EQ(decode<BbsTargetKind>(Bytes{0x01}), BbsTargetKind::Reply);
  // The kind is one index byte; 2 lies past the last kind.
  EXPECT_EQ(decode<BbsTargetKind>(Bytes{0x02}), std::unexpected(DecodeErrc::invalid_value));
}

}  // namespace
}  // namespace tosk_protocol
