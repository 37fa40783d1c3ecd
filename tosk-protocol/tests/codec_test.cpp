/*
 * Tests the generic codec: unsigned varints of seven bits per byte for 64 and 128 bits, zigzag for
 * signed integers, and records whose static fields() tuple lists members in wire order. A record
 * encodes as its fields back to back with no names or tags, and a OneOf writes its variant index
 * first. The same field lists drive a JSON text form that keeps declared order and a JSON value
 * form whose dump sorts keys and refuses numbers beyond 64 bits. Refusals cover bad booleans,
 * option tags, UTF-8, overlong varints and list counts larger than the input.
 */
#include "tosk_protocol/codec/codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol {
namespace {

using tosk_protocol::testing::from_hex;

TEST(Varint, EncodesShortestForm) {
  struct Case {
    std::uint64_t v;
    std::string_view bytes;
  };
  for (const auto& c : std::initializer_list<Case>{{0, "00"},
                                                   {127, "7f"},
                                                   {128, "8001"},
                                                   {300, "ac02"},
                                                   {16384, "808001"},
                                                   {std::numeric_limits<std::uint64_t>::max(),
                                                    "ffffffffffffffffff01"}}) {
    // Low seven bits first, high bit set while more follow: 300 is 0b100101100, so its low seven
    // bits 0x2c gain the flag to give ac, then 300 >> 7 = 2.
    EXPECT_EQ(hex::encode(encode(c.v)), c.bytes) << c.v;
    EXPECT_EQ(decode<std::uint64_t>(from_hex(c.bytes)), c.v);
  }
}

TEST(Varint, ZigZag) {
  struct Case {
    std::int64_t v;
    std::string_view bytes;
  };
  // Zigzag maps n to 2n when n >= 0 and to -2n-1 below zero, so -64 becomes 127 (7f) and 1000
  // becomes 2000, written d0 0f.
  for (const auto& c : std::initializer_list<Case>{
           {0, "00"}, {-1, "01"}, {1, "02"}, {-64, "7f"}, {64, "8001"}, {1000, "d00f"}}) {
    EXPECT_EQ(hex::encode(encode(c.v)), c.bytes) << c.v;
    EXPECT_EQ(decode<std::int64_t>(from_hex(c.bytes)), c.v);
  }
  // The zigzag image of the minimum is the all-ones 64-bit value, the widest varint, so this
  // checks the top of the range.
  EXPECT_EQ(decode<std::int64_t>(encode(std::numeric_limits<std::int64_t>::min())),
            std::numeric_limits<std::int64_t>::min());
}

TEST(Varint, ReadRefusals) {
  struct Case {
    std::string_view bytes;
    unsigned bits;
    Decoded<std::uint64_t> want;
  };
  // bits caps the value width. For 64, nine bytes carry 63 bits, so a tenth byte may only be 00 or
  // 01 and must end the number; for 32, the fifth byte may add four bits, up to 0f.
  const std::initializer_list<Case> cases = {
      {"8000", 64, 0},  // non-minimal form within the length
      {"ffffffffffffffffff02", 64, std::unexpected(DecodeErrc::bad_varint)},
      {"ffffffffffffffffff81", 64, std::unexpected(DecodeErrc::bad_varint)},
      {"ffffffffffffffffffff01", 64, std::unexpected(DecodeErrc::bad_varint)},
      {"ffffffff0f", 32, 4294967295u},
      {"ffffffff10", 32, std::unexpected(DecodeErrc::bad_varint)},
      {"80", 64, std::unexpected(DecodeErrc::unexpected_end)},
      {"", 64, std::unexpected(DecodeErrc::unexpected_end)},
  };
  for (const auto& c : cases) {
    auto b = from_hex(c.bytes);
    Reader r(b);
    EXPECT_EQ(r.varint(c.bits), c.want) << c.bytes;
  }
}

TEST(Varint, U128) {
  // 128 bits need 19 bytes: 18 carry 126 bits and the last holds the top two, so 03 is its largest
  // legal value.
  const u128 max = ~static_cast<u128>(0);
  auto b = encode(max);
  EXPECT_EQ(b.size(), 19u);
  EXPECT_EQ(b.back(), 0x03);
  EXPECT_EQ(decode<u128>(b), max);
  b.back() = 0x04;
  EXPECT_EQ(decode<u128>(b), std::unexpected(DecodeErrc::bad_varint));
}

// Text plus optional number, encoded in the order fields() lists them.
struct Inner {
  std::string name;
  std::optional<std::uint32_t> n;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Inner::name}, Field{"n", &Inner::n}};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Adds a bool, a list of Inner, a zigzag integer and a 128-bit number to one record.
struct Outer {
  bool flag = false;
  std::vector<Inner> items;
  std::int64_t z = 0;
  u128 big = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"flag", &Outer::flag}, Field{"items", &Outer::items},
                      Field{"z", &Outer::z}, Field{"big", &Outer::big}};
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

TEST(Record, BinaryAndBothJsonForms) {
  Outer o{true, {{"abc", 5}, {"", std::nullopt}}, -1, 300};
  // 01 flag; 02 items; each Inner as a length-prefixed name then an option tag and value; z = -1
  // as zigzag 01; big = 300 as ac02.
  EXPECT_EQ(hex::encode(encode(o)), "01" "02" "03616263" "0105" "00" "00" "01" "ac02");
  EXPECT_EQ(decode<Outer>(encode(o)), o);
  EXPECT_EQ(to_json_text(o),
            R"({"flag":true,"items":[{"name":"abc","n":5},{"name":"","n":null}],"z":-1,"big":300})");
  // The value form dumps object keys sorted, unlike the text form, which follows fields() order.
  EXPECT_EQ(dump_json(*to_json_value(o)),
            R"({"big":300,"flag":true,"items":[{"n":5,"name":"abc"},{"n":null,"name":""}],"z":-1})");
}

TEST(Record, ValueFormRefusesWideNumbers) {
  Outer o;
  // The largest 64-bit unsigned value still converts; one more makes to_json_value fail while the
  // text form prints the full decimal.
  o.big = static_cast<u128>(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(to_json_value(o).has_value());
  o.big += 1;
  auto v = to_json_value(o);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "number out of range");
  EXPECT_NE(to_json_text(o).find("18446744073709551616"), std::string::npos);
}

TEST(Record, DecodeRefusals) {
  struct Case {
    std::string_view bytes;
    DecodeErrc want;
  };
  // 0101036162630201 is flag, one item, name abc, then option tag 02; 0105 claims five items with
  // none behind it.
  for (const auto& c : std::initializer_list<Case>{{"02", DecodeErrc::bad_bool},
                                                   {"0101036162630201", DecodeErrc::bad_option},
                                                   {"010103ff6263", DecodeErrc::bad_utf8},
                                                   {"0105", DecodeErrc::unexpected_end},
                                                   {"01ffffffffffffffffff01", DecodeErrc::unexpected_end}}) {
    EXPECT_EQ(decode<Outer>(from_hex(c.bytes)), std::unexpected(c.want)) << c.bytes;
  }
}

// A unit alternative has no data: binary is the index alone and JSON is the bare wire_name string.
struct AltUnit {
  static constexpr std::string_view wire_name = "unit_one";
  static constexpr bool unit = true;
  friend bool operator==(const AltUnit&, const AltUnit&) = default;
};
// A newtype holds one value, written right after the index and as {wire_name: value} in JSON.
struct AltNew {
  static constexpr std::string_view wire_name = "new_one";
  static constexpr bool newtype = true;
  Inner value;
  friend bool operator==(const AltNew&, const AltNew&) = default;
};
// An alternative with an empty field list still writes an object, {"empty_one":{}}, in both JSON
// forms.
struct AltEmpty {
  static constexpr std::string_view wire_name = "empty_one";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const AltEmpty&, const AltEmpty&) = default;
};
struct Choice : OneOf<AltUnit, AltNew, AltEmpty> {
  using OneOf::OneOf;
};

TEST(OneOf, Shapes) {
  EXPECT_EQ(hex::encode(encode(Choice(AltUnit{}))), "00");
  EXPECT_EQ(to_json_text(Choice(AltUnit{})), R"("unit_one")");
  Choice n(AltNew{{"x", 1}});
  // 01 is AltNew's index, then Inner: name 01 78, then n present as 01 01.
  EXPECT_EQ(hex::encode(encode(n)), "0101780101");
  EXPECT_EQ(to_json_text(n), R"({"new_one":{"name":"x","n":1}})");
  EXPECT_EQ(decode<Choice>(encode(n)), n);
  EXPECT_EQ(to_json_text(Choice(AltEmpty{})), R"({"empty_one":{}})");
  EXPECT_EQ(dump_json(*to_json_value(Choice(AltEmpty{}))), R"({"empty_one":{}})");
  // Only indices 0 to 2 exist.
  EXPECT_EQ(decode<Choice>(from_hex("03")), std::unexpected(DecodeErrc::invalid_value));
}

TEST(Json, Escapes) {
  std::string out;
  json_escape(out, std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 13));
  EXPECT_EQ(out, "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  // The value form prints strings the same way.
  EXPECT_EQ(dump_json(Json(std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 13))), out);
}

TEST(List, HugeCountFailsWithoutAllocating) {
  // A count of 2^64-1 with no elements behind it fails as unexpected_end, for a string list and
  // for a byte list alike.
  EXPECT_EQ(decode<std::vector<std::string>>(from_hex("ffffffffffffffffff01")),
            std::unexpected(DecodeErrc::unexpected_end));
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(from_hex("ffffffffffffffffff01")),
            std::unexpected(DecodeErrc::unexpected_end));
}

}  // namespace
}  // namespace tosk_protocol
