// Reads arbitrary bytes as a policy file and, when they parse, runs every
// decision and rate lookup over the result; any crash or sanitizer report is
// a reader fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tosk_policy/decide.h"
#include "tosk_policy/policy_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = tosk_policy::policy::parse_policy_json(text);
  if (!set) return 0;
  for (auto cap : tosk_policy::capability::all_capabilities) {
    (void)tosk_policy::decide::decide(*set, std::nullopt, cap, 1000, 0, 0);
    for (const auto& [label, rules] : set->agent) {
      (void)tosk_policy::decide::decide(*set, label, cap, 1000, 999, 7);
      (void)rules.rate_for(cap);
    }
  }
  for (const auto& [pattern, rule] : set->default_rules.rate) {
    (void)tosk_policy::policy::RateRule::parse(rule);
  }
  return 0;
}
