/*
 * Table test of `RateRule::parse`, which reads "count/unit" into a count and a window in
 * milliseconds. It accepts one optional "+", white space (Unicode included) around the parts, and
 * units s/sec, m/min and h/hour giving 1,000, 60,000 and 3,600,000 ms. Counts run from 0 up to
 * 4294967295, and everything else yields nullopt.
 */
#include "tosk_policy/rate_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace tosk_policy::policy {
namespace {

TEST(RateRule, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<RateRule> rule;
  };
  // 4294967295 is the largest count accepted; one more is rejected. Zero, and leading zeros as in
  // "007", are allowed.
  const std::vector<Case> cases = {
      {"30/min", RateRule{30, 60000}},
      {" 30 / min ", RateRule{30, 60000}},
      {" +30 / m ", RateRule{30, 60000}},
      {"30/m", RateRule{30, 60000}},
      {"1/s", RateRule{1, 1000}},
      {"1/sec", RateRule{1, 1000}},
      {"2/h", RateRule{2, 3600000}},
      {"2/hour", RateRule{2, 3600000}},
      {"0/min", RateRule{0, 60000}},
      {"007/s", RateRule{7, 1000}},
      {"4294967295/s", RateRule{4294967295u, 1000}},
      {"\t5\n/\rs\x0b", RateRule{5, 1000}},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00a05\u3000/\u2028m\u00a0", RateRule{5, 60000}},
      {"30/minute", std::nullopt},
      {"30/M", std::nullopt},
      {"30/Min", std::nullopt},
      {"30/ms", std::nullopt},
      {"30/", std::nullopt},
      {"/m", std::nullopt},
      {"30", std::nullopt},
      {"30 per m", std::nullopt},
      {"", std::nullopt},
      {"-1/s", std::nullopt},
      {"+/s", std::nullopt},
      {"++1/s", std::nullopt},
      {"+-1/s", std::nullopt},
      {"1 0/s", std::nullopt},
      {"1.5/s", std::nullopt},
      {"0x10/s", std::nullopt},
      {"4294967296/s", std::nullopt},
      {"99999999999999999999/s", std::nullopt},
      {"30/m/s", std::nullopt},
      {"30/s/", std::nullopt},
      // Not white space: zero-width space, and a bare continuation byte.
      {"\u200b5/s", std::nullopt},
      {"5/s\x80", std::nullopt},
      {"\xc2" "5/s", std::nullopt},
  };
  for (const auto& c : cases) {
    // The source text is printed so a failing row can be found.
    EXPECT_EQ(RateRule::parse(c.text), c.rule) << "text \"" << c.text << '"';
  }
}

}  // namespace
}  // namespace tosk_policy::policy
