// The pure consent decision for one use of a capability. It reads the policy
// and the caller's current rate window but never changes the window: counting
// uses belongs to whoever owns the windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_policy/capability.h"
#include "tosk_policy/policy.h"

namespace tosk_policy::decide {

using capability::Capability;

struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct Deny {
  Capability capability;
  friend bool operator==(const Deny&, const Deny&) = default;
};
// A human must approve first.
struct Confirm {
  Capability capability;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct RateLimited {
  Capability capability;
  std::uint64_t retry_after_ms;  // until the caller's window ends
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};

using Decision = std::variant<Allow, Deny, Confirm, RateLimited>;

// For logs and test output: "allow", "deny send.bbs", "rate_limited send.dm
// 50000ms".
std::string describe(const Decision& d);

// Deny beats confirm beats allow; a capability no list names is denied. A
// rate rule limits only what reaches allow: with `window_start`/`window_count`
// (0/0 when the caller has no window yet) at or over the rule's count inside
// the window, the answer is RateLimited. A clock behind the window start
// counts as no time elapsed.
Decision decide(const policy::PolicySet& set, std::optional<std::string_view> label,
                Capability cap, std::uint64_t now_ms, std::uint64_t window_start,
                std::uint32_t window_count);

}  // namespace tosk_policy::decide
