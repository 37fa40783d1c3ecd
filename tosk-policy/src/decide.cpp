/*
 * Turns one caller's rule lists and its current rate window into a single decision for one
 * capability, and renders a decision as text. The caller keeps the window state (start time and
 * count) and passes it in on each call; decide stores nothing.
 */
#include "tosk_policy/decide.h"

#include <algorithm>

namespace tosk_policy::decide {

namespace {
bool any_matches(const std::vector<std::string>& patterns, Capability cap) {
  return std::ranges::any_of(patterns,
                             [cap](const std::string& p) { return capability::matches(cap, p); });
}
}  // namespace

// Produces text such as "deny send.bbs" or "rate_limited send.dm 50000ms". The final std::get
// assumes RateLimited is the only alternative left.
std::string describe(const Decision& d) {
  if (std::holds_alternative<Allow>(d)) return "allow";
  if (const auto* x = std::get_if<Deny>(&d)) return fmt::format("deny {}", x->capability);
  if (const auto* x = std::get_if<Confirm>(&d)) return fmt::format("confirm {}", x->capability);
  const auto& r = std::get<RateLimited>(d);
  return fmt::format("rate_limited {} {}ms", r.capability, r.retry_after_ms);
}

Decision decide(const policy::PolicySet& set, std::optional<std::string_view> label,
                Capability cap, std::uint64_t now_ms, std::uint64_t window_start,
                std::uint32_t window_count) {
  // The precedence is fixed: deny beats confirm, confirm beats allow, and a capability named by no
  // allow list is denied. The rate is consulted only once the capability is allowed.
  const policy::AgentRules& rules = set.rules_for(label);
  if (any_matches(rules.deny, cap)) return Deny{cap};
  if (any_matches(rules.confirm, cap)) return Confirm{cap};
  if (!any_matches(rules.allow, cap)) return Deny{cap};
  const auto rule = rules.rate_for(cap);
  if (!rule) return Allow{};
  // If the clock is behind the window start, elapsed is clamped to 0 rather than wrapping. Worked
  // example with a 30/min rule: elapsed 10'000 and count 30 gives a retry after 50'000 ms. At
  // elapsed 60'000 the window is over, and the call is allowed whatever the count.
  const std::uint64_t elapsed = now_ms > window_start ? now_ms - window_start : 0;
  if (rule->window_ms > elapsed && window_count >= rule->count) {
    return RateLimited{cap, rule->window_ms - elapsed};
  }
  return Allow{};
}

}  // namespace tosk_policy::decide
