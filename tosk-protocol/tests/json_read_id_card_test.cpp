/*
 * Tests id_card_from_json, which reads an IdCard from JSON text. The card can be an object with v,
 * nick and peer_key_hex in any order, or a three-element array. Failures come back as text with a
 * line and column. It reads without validating the card, and it accepts what to_json_value with
 * dump_json, or to_json_text, writes.
 */
#include "tosk_protocol/json_read_id_card.h"

#include <gtest/gtest.h>

namespace tosk_protocol {
namespace {

const std::string card_key(64, 'a');

TEST(IdCardJson, Reads) {
  struct Case {
    std::string json;
    IdCard want;
  };
  // Unknown members are skipped however deeply nested, and white space around the value is
  // allowed. Nick and key are kept unchecked, so "Bob " and "zz" pass, and v takes values up to
  // 255.
  const std::vector<Case> cases = {
      {R"({"nick":"alice","peer_key_hex":")" + card_key + R"(","v":1})", IdCard{1, "alice", card_key}},
      {R"({"v":1,"peer_key_hex":")" + card_key + R"(","nick":"alice"})", IdCard{1, "alice", card_key}},
      {R"( {"extra":{"deep":[1,2,{"x":null}]},"v":2,"nick":"Bob ","peer_key_hex":"zz"} )", IdCard{2, "Bob ", "zz"}},
      {R"([1,"alice",")" + card_key + R"("])", IdCard{1, "alice", card_key}},
      {"{\n  \"v\": 255,\n  \"nick\": \"\",\n  \"peer_key_hex\": \"\"\n}\n", IdCard{255, "", ""}},
  };
  for (const auto& c : cases) {
    auto got = id_card_from_json(c.json);
    ASSERT_TRUE(got) << c.json << " -> " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(IdCardJson, Refusals) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Columns count the bytes consumed on the line: in the first case the object's closing brace is
  // byte 31, which is where the missing v is noticed. Duplicate members, extra array elements and
  // anything after the value are refused, and v must fit an unsigned byte.
  const std::vector<Case> cases = {
      {R"({"nick":"a","peer_key_hex":"k"})", "missing field `v` at line 1 column 31"},
      {R"({"v":1,"peer_key_hex":"k"})", "missing field `nick` at line 1 column 26"},
      {R"({"v":1,"nick":"a"})", "missing field `peer_key_hex` at line 1 column 18"},
      {R"({"v":1,"v":1,"nick":"a","peer_key_hex":"k"})", "duplicate field `v` at line 1 column 10"},
      {R"({"v":1,"nick":"a","peer_key_hex":"k"} x)", "trailing characters at line 1 column 39"},
      {R"({"v":1,"nick":"a","peer_key_hex":"k"}{})", "trailing characters at line 1 column 38"},
      {R"([1,"a"])", "invalid length 2, expected struct IdCard with 3 elements at line 1 column 7"},
      {R"([1,"a","k",4])", "trailing characters at line 1 column 12"},
      {R"("card")", "invalid type: string \"card\", expected struct IdCard at line 1 column 6"},
      {R"(null)", "invalid type: unit value, expected struct IdCard at line 1 column 4"},
      {R"({"v":256,"nick":"a","peer_key_hex":"k"})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"v":-1,"nick":"a","peer_key_hex":"k"})", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {R"({"v":"1","nick":"a","peer_key_hex":"k"})", "invalid type: string \"1\", expected u8 at line 1 column 8"},
      {R"({"v":1,"nick":["a"],"peer_key_hex":"k"})", "invalid type: sequence, expected a string at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"v":1)", "EOF while parsing an object at line 1 column 6"},
      {"{\"v\":1,\n\"nick\":\"a\",\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto got = id_card_from_json(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().display(), c.want) << c.json;
  }
}

TEST(IdCardJson, ReadsWhatTheWriterWrites) {
  const IdCard card{1, "alice", card_key};
  auto value = to_json_value(card);
  ASSERT_TRUE(value);
  const std::string text = dump_json(*value);  // members sorted: nick, peer_key_hex, v
  EXPECT_TRUE(text.starts_with("{\"nick\":")) << text;
  EXPECT_EQ(id_card_from_json(text), card);
  EXPECT_EQ(id_card_from_json(to_json_text(card)), card);
}

TEST(JsonError, AsError) {
  auto got = id_card_from_json("[");
  ASSERT_FALSE(got);
  // to_error wraps the JSON error as code bad_json, with the displayed text as the message.
  const Error e = to_error(got.error());
  EXPECT_EQ(e.code(), "bad_json");
  EXPECT_EQ(e.message(), "EOF while parsing a list at line 1 column 1");
}

}  // namespace
}  // namespace tosk_protocol
