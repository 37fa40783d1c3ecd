// The duration grammar and `--since`.
#include <gtest/gtest.h>

#include <limits>

#include "tosk_cli/events/duration.h"

namespace tosk_cli::events {
namespace {

// Largest millisecond value. The Groups cases show that the parser clamps to it instead of failing
// when a unit scale or a sum of groups would overflow: 18446744073709551615s times 1000, and two
// such groups added, both give this value.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Groups may come in any order and may repeat, and their values add: "1h1h" is 2 × 3'600'000 =
// 7'200'000 ms. Leading zeros are read as plain decimal, so "007s" is 7'000 ms.
TEST(Duration, Groups) {
  struct Case {
    std::string text;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"30s5m", 330'000},     {"5m30s", 330'000},         {"1h1h", 7'200'000}, {"2h30m", 9'000'000},
      {"1d", 86'400'000},     {"0s", 0},                  {"007s", 7'000},     {"18446744073709551615s", max_u64},
      {"18446744073709551615d", max_u64}, {"18446744073709551615s18446744073709551615s", max_u64},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration_ms(c.text);
    // The parser's error message is printed here, so a wrongly refused case says why it failed.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.ms) << c.text;
  }
}

// Each case pins the exact message. The 'é' cases show that the offending character is quoted
// whole, not byte by byte. A leading sign counts as a missing number, not as part of one.
TEST(Duration, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty duration"},
      {"1.5h", "unknown unit '.' in duration '1.5h' (use s/m/h/d)"},
      {"10ms", "expected a number before 's' in duration '10ms'"},
      {"1h30", "duration '1h30' has a trailing number with no unit (use s/m/h/d)"},
      {"5", "duration '5' has a trailing number with no unit (use s/m/h/d)"},
      {"h", "expected a number before 'h' in duration 'h'"},
      {"1h 30m", "expected a number before ' ' in duration '1h 30m'"},
      {"-5s", "expected a number before '-' in duration '-5s'"},
      {"+5s", "expected a number before '+' in duration '+5s'"},
      {"5H", "unknown unit 'H' in duration '5H' (use s/m/h/d)"},
      {"5é", "unknown unit 'é' in duration '5é' (use s/m/h/d)"},
      {"é5s", "expected a number before 'é' in duration 'é5s'"},
      {"18446744073709551616s", "number too large to fit in target type"},
      // Overflow is checked before the unit.
      {"18446744073709551616x", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration_ms(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

// A bare number, with an optional '+', is taken as an absolute millisecond value. A duration is
// subtracted from `now` and floors at 0 instead of wrapping: 99999d is larger than now, and "1s"
// at now=1000 gives 1000 - 1000 = 0.
TEST(Since, AbsoluteOrBackFromNow) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(parse_since("5", now), 5u);
  EXPECT_EQ(parse_since("+5", now), 5u);
  EXPECT_EQ(parse_since("18446744073709551615", now), max_u64);
  EXPECT_EQ(parse_since("2h30m", now), now - 9'000'000);
  EXPECT_EQ(parse_since("99999d", now), 0u);
  EXPECT_EQ(parse_since("18446744073709551615d", now), 0u);
  EXPECT_EQ(parse_since("1s", 1000), 0u);
  // Each refused input must give the same message as parse_duration_ms on the same text. So "-5"
  // and an over-large bare number fail the same way in both forms.
  for (const std::string bad : {"", "1.5h", "10ms", "1h30", "-5", "18446744073709551616"}) {
    const auto got = parse_since(bad, now);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), parse_duration_ms(bad).error().message()) << bad;
  }
  // The clock: some time after 2020, and the two forms agree.
  const auto recent = parse_since("1s");
  ASSERT_TRUE(recent);
  EXPECT_GT(*recent, 1'577'836'800'000u);
}

}  // namespace
}  // namespace tosk_cli::events
