// A rate rule: how many uses of a capability one caller may make per fixed
// window. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tosk_policy::policy {

struct RateRule {
  std::uint32_t count = 0;       // uses allowed per window; 0 still admits one
  std::uint64_t window_ms = 0;   // 1000, 60000 or 3600000

  // "<count>/<unit>": the count is decimal with an optional "+", at most
  // 4294967295; the unit is exactly "s"/"sec", "m"/"min" or "h"/"hour"; white
  // space (Unicode) around either part is ignored. Anything else: no rule.
  static std::optional<RateRule> parse(std::string_view text);

  friend bool operator==(const RateRule&, const RateRule&) = default;
};

}  // namespace tosk_policy::policy
