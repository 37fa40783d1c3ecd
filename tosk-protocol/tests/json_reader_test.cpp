/*
 * Tests JsonReader, a pull reader over JSON text. peek shows the next character (JsonReader::end
 * past the input), number and string read one scalar, enter and next_element walk an array, and
 * skip_value consumes any value up to json_max_depth levels of nesting. Errors carry a message, a
 * line and a column that counts bytes consumed on that line.
 */
#include "tosk_protocol/json_reader.h"

#include <gtest/gtest.h>

#include <limits>

namespace tosk_protocol {
namespace {

// peek comes before number here, as it comes before string further down.
JsonResult<JsonNumber> read_number(std::string_view text) {
  JsonReader r(text);
  r.peek();
  return r.number();
}

TEST(JsonReader, Numbers) {
  using K = JsonNumber::Kind;
  struct Case {
    std::string_view text;
    K kind;
    std::string describe;
  };
  // Integers that fit u64, or i64 when negative, keep an integer kind; one past either limit
  // becomes floating. "-0" has the negative kind but describes itself as 0, and an underflowing
  // exponent gives 0.0.
  const std::initializer_list<Case> cases = {
      {"0", K::non_negative, "integer `0`"},
      {"-0", K::negative, "integer `0`"},
      {"18446744073709551615", K::non_negative, "integer `18446744073709551615`"},
      {"18446744073709551616", K::floating, "floating point `1.8446744073709552e+19`"},
      {"-9223372036854775808", K::negative, "integer `-9223372036854775808`"},
      {"-9223372036854775809", K::floating, "floating point `-9.223372036854776e+18`"},
      {"1.5", K::floating, "floating point `1.5`"},
      {"2e0", K::floating, "floating point `2.0`"},
      {"-1E-2", K::floating, "floating point `-0.01`"},
      {"1e-400", K::floating, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    auto n = read_number(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().display();
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->describe(), c.describe) << c.text;
  }
}

TEST(JsonReader, NumberRefusals) {
  // Input that stops mid-number reports EOF at the last column read. A wrong character reports
  // invalid number at its own column, and a leading zero followed by another digit is refused.
  const std::initializer_list<std::pair<std::string_view, std::string_view>> cases = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) {
    auto n = read_number(text);
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().display(), want) << text;
  }
}

TEST(JsonReader, PositionsCountLinesAndColumns) {
  // The column counts the bytes consumed on the error's line.
  JsonReader r("[\n  1,\r\n   x]");
  ASSERT_EQ(r.peek(), '[');
  ASSERT_TRUE(r.enter());
  bool first = true;
  ASSERT_EQ(r.next_element(first), true);
  ASSERT_TRUE(r.skip_value());
  ASSERT_EQ(r.next_element(first), true);
  auto e = r.skip_value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (JsonError{"expected value", 3, 4}));
  EXPECT_EQ(e.error().display(), "expected value at line 3 column 4");
}

TEST(JsonReader, SkipsAnyWellFormedValue) {
  for (std::string_view text : {R"({"a":[1,-2.5e+3,"x\u00e9",{"b":{}},[],true,false,null]})", R"("")", "[[[]]]", "0"}) {
    JsonReader r(text);
    EXPECT_TRUE(r.skip_value()) << text;
    // After skipping, only end remains, so each value is consumed whole.
    EXPECT_EQ(r.peek(), JsonReader::end) << text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  // Escapes are decoded, the surrogate pair joins into one four-byte sequence, and raw UTF-8
  // passes through unchanged.
  JsonReader r(R"("\b\f\n\r\t\/\\\"\u00e9\u20ac\ud834\udd1e é")");
  r.peek();
  auto s = r.string();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s, "\b\f\n\r\t/\\\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e \xc3\xa9");
}

TEST(JsonReader, DepthCapAppliesToSkipping) {
  // json_max_depth nested arrays are allowed; one more level is refused even when the reader is
  // only skipping.
  const std::string ok = std::string(json_max_depth, '[') + std::string(json_max_depth, ']');
  JsonReader a(ok);
  EXPECT_TRUE(a.skip_value());
  const std::string deep = "[" + ok + "]";
  JsonReader b(deep);
  auto e = b.skip_value();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tosk_protocol
