// The reader of policy.json. Strict: one malformed detail rejects the whole
// file, so that a typo never silently widens or narrows what agents may do.
//
//   {"version": 1,
//    "default": {"allow": ["*"]},
//    "agent": {"claude": {"allow": ["read", "send.*"], "deny": [...],
//                         "confirm": [...], "rate": {"send.*": "30/min"},
//                         "dm_targets": "contacts"}}}
//
// Missing members take their empty defaults ("version" 1, "dm_targets"
// "any"); unknown members are ignored at every level, and named by
// `parse_policy_file` so that a misspelt one can be reported. A member given twice in
// the top-level object or in a rules object, a value of the wrong JSON type,
// a "version" outside 0..4294967295 or an unknown "dm_targets" is an error.
// Inside "agent" and "rate", whose members are free keys, a repeated key keeps
// its last value (every occurrence must still be well-formed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_policy/policy.h"
#include "tosk_protocol/error.h"

namespace tosk_policy::policy {

// At most this many unknown members are named; the rest are counted.
inline constexpr std::size_t max_unknown_named = 16;

struct ParsedPolicy {
  PolicySet set;
  // The members the format does not know, in file order, each as
  // `"key" at the top level` or `"key" in agent "label"` (escaped for
  // display), then "and N more" past `max_unknown_named`.
  std::vector<std::string> unknown;
};

// As `parse_policy_json`, naming the members it ignored.
tosk_protocol::Result<ParsedPolicy> parse_policy_file(std::string_view bytes);

// Parses the whole file's bytes (UTF-8 JSON; nothing but white space may
// follow the top-level value). Any nesting depth is accepted; only the parts
// the policy reads are kept in memory.
tosk_protocol::Result<PolicySet> parse_policy_json(std::string_view bytes);

}  // namespace tosk_policy::policy
