// Time stamps, flux amounts, protocol errors and conversation keys.
#include <gtest/gtest.h>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {
namespace {

// TimestampMs is a plain varint (1000 is e807), while TimestampSecs is zigzagged: 1000 becomes
// 2000, written d00f, and -1 becomes 01. LastSeen is a tag: 00 for never, or 01 followed by zigzag
// seconds (5 as 0a). Tag 02 is refused.
TEST(Time, Encodings) {
  EXPECT_EQ(hex::encode(encode(TimestampMs{1000})), "e807");
  EXPECT_EQ(hex::encode(encode(TimestampSecs{1000})), "d00f");
  EXPECT_EQ(hex::encode(encode(TimestampSecs{-1})), "01");
  EXPECT_EQ(hex::encode(encode(LastSeen(LastSeenNever{}))), "00");
  EXPECT_EQ(hex::encode(encode(LastSeen(LastSeenAt{5}))), "010a");
  EXPECT_EQ(decode<LastSeen>(Bytes{0x02}), std::unexpected(DecodeErrc::invalid_value));
  EXPECT_GT(now_secs(), 1600000000);
  // Allows one second of slack for the clock ticking between the two reads.
  EXPECT_GE(now_ms() / 1000, static_cast<TimestampMs>(now_secs()) - 1);
}

TEST(Flux, NumericView) {
  // 2^128 - 1, which the 39-digit string below parses to; the next string is one more and
  // overflows to 0.
  const u128 max = ~static_cast<u128>(0);
  struct Case {
    std::string text;
    u128 want;
  };
  // as_u128 yields 0 for anything other than one optional '+' followed by decimal digits. That
  // covers empty text, a lone sign, negatives, inner spaces or dots, and trailing letters. Leading
  // zeros are accepted.
  for (const auto& c : std::initializer_list<Case>{{"42", 42},
                                                   {"+42", 42},
                                                   {"0042", 42},
                                                   {"", 0},
                                                   {"+", 0},
                                                   {"-", 0},
                                                   {"-5", 0},
                                                   {"4 2", 0},
                                                   {"4.2", 0},
                                                   {"12abc", 0},
                                                   {"++1", 0},
                                                   {"340282366920938463463374607431768211455", max},
                                                   {"340282366920938463463374607431768211456", 0}}) {
    EXPECT_TRUE(Flux{c.text}.as_u128() == c.want) << c.text;
  }
  // Flux keeps its original text, so JSON carries even an unparsable amount unchanged as a string.
  EXPECT_EQ(to_json_text(Flux{"12abc"}), R"("12abc")");
}

TEST(ProtocolError, ThreeForms) {
  ProtocolError e{ProtocolErrorCode::UnknownShard, "gone"};
  // The binary form is the code byte (0c for UnknownShard) followed by the length-prefixed
  // message.
  EXPECT_EQ(hex::encode(encode(e)), "0c04676f6e65");
  EXPECT_EQ(to_json_text(e), R"({"code":"UnknownShard","msg":"gone"})");
  // as_str names differ from the JSON enum names: UnknownShard reads unknown_room.
  EXPECT_EQ(as_str(e.code), "unknown_room");
  EXPECT_EQ(as_str(ProtocolErrorCode::RateLimited), "rate_limited");
  EXPECT_EQ(as_str(ProtocolErrorCode::RateLimit), "rate_limit");
  // RateLimited (23) and RateLimit (27) are separate codes with separate strings; 34 is the
  // highest code that decodes.
  EXPECT_EQ(decode<ProtocolErrorCode>(Bytes{23}), ProtocolErrorCode::RateLimited);
  EXPECT_EQ(decode<ProtocolErrorCode>(Bytes{27}), ProtocolErrorCode::RateLimit);
  EXPECT_EQ(decode<ProtocolErrorCode>(Bytes{34}), ProtocolErrorCode::ClaimNotHolder);
  EXPECT_EQ(decode<ProtocolErrorCode>(Bytes{35}), std::unexpected(DecodeErrc::invalid_value));
  EXPECT_EQ(as_str(ProtocolErrorCode::Invalid), "invalid");
  EXPECT_EQ(as_str(ProtocolErrorCode::ClaimNotHolder), "claim_not_holder");
}

TEST(Convo, FromUserTarget) {
  struct Case {
    std::string text;
    Convo want;
  };
  // The cases pin the parsing rules. Only lowercase bbs is the board. After '#' or 'c#' must come
  // a signed decimal that fits int64, with leading zeros and '+' allowed; otherwise the whole text
  // becomes a DM name. A leading '@' is stripped. r_ and rdz_ give a rendezvous, while rdz does
  // not, and b# is never produced from user input.
  const std::vector<Case> cases = {
      {"bbs", convo::Bbs{}},
      {"BBS", convo::Dm{"BBS"}},
      {"#007", convo::Room{7}},
      {"#-3", convo::Room{-3}},
      {"#+4", convo::Room{4}},
      {"c#12", convo::Cohort{12}},
      {"@", convo::Dm{""}},
      {"", convo::Dm{""}},
      {"@bob", convo::Dm{"bob"}},
      {"r_", convo::Rendezvous{"r_"}},
      {"rdz", convo::Dm{"rdz"}},
      {"rdz_", convo::Rendezvous{"rdz_"}},
      {"bob", convo::Dm{"bob"}},
      {"#", convo::Dm{"#"}},
      {"#x", convo::Dm{"#x"}},
      {"c#", convo::Dm{"c#"}},
      {"b#3", convo::Dm{"b#3"}},
      {"#99999999999999999999", convo::Dm{"#99999999999999999999"}},
      {"#-9223372036854775808", convo::Room{INT64_MIN}},
  };
  for (const auto& c : cases) EXPECT_EQ(Convo::from_user_target(c.text), c.want) << c.text;
  // key() prints the parsed number, so #007 normalizes to #7.
  EXPECT_EQ(Convo::from_user_target("#007").key(), "#7");
}

TEST(Convo, ParseRoomIdAndKeys) {
  // parse_room_id reads keys, not user targets. Anything without a numeric prefix, even @x and
  // bbs, becomes a rendezvous. A malformed number after # or c#, or an empty id, gives nullopt.
  EXPECT_EQ(Convo::parse_room_id("@x"), Convo(convo::Rendezvous{"@x"}));
  EXPECT_EQ(Convo::parse_room_id("bbs"), Convo(convo::Rendezvous{"bbs"}));
  EXPECT_EQ(Convo::parse_room_id("c#x"), std::nullopt);
  EXPECT_EQ(Convo::parse_room_id("#x"), std::nullopt);
  EXPECT_EQ(Convo::parse_room_id(""), std::nullopt);
  EXPECT_EQ(Convo::parse_room_id("c"), Convo(convo::Rendezvous{"c"}));
  EXPECT_EQ(Convo::parse_room_id("c#5"), Convo(convo::Cohort{5}));
  EXPECT_EQ(Convo(convo::CohortBoard{9}).key(), "b#9");
  EXPECT_EQ(Convo(convo::Cohort{-1}).key(), "c#-1");
  EXPECT_EQ(Convo(convo::Room{-5}).key(), "#-5");
  EXPECT_EQ(Convo(convo::Rendezvous{"rdz_ab"}).to_room_id(), "rdz_ab");
  // numeric_id needs at least one digit after the prefix and optional sign, and no spaces.
  EXPECT_EQ(numeric_id("#", "#"), std::nullopt);
  EXPECT_EQ(numeric_id("#-", "#"), std::nullopt);
  EXPECT_EQ(numeric_id("# 1", "#"), std::nullopt);
}

TEST(Convo, Binary) {
  // A variant tag, then the payload: Room is tag 01 with -5 zigzagged to 09, and Dm is tag 03 with
  // a length-prefixed name. Tag 06 is refused.
  EXPECT_EQ(hex::encode(encode(Convo(convo::Room{-5}))), "0109");
  EXPECT_EQ(hex::encode(encode(Convo(convo::Dm{"al"}))), "0302616c");
  EXPECT_EQ(decode<Convo>(Bytes{0x06}), std::unexpected(DecodeErrc::invalid_value));
  Convo c = convo::Rendezvous{"rdz_x"};
  EXPECT_EQ(decode<Convo>(encode(c)), c);
}

}  // namespace
}  // namespace tosk_protocol
