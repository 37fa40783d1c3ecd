// The rule set of the consent policy: per kind of caller, which capability
// patterns are allowed, denied or need a human's approval, and how often.
// Plain values, built once and then only read; safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_policy/capability.h"
#include "tosk_policy/rate_rule.h"

namespace tosk_policy::policy {

using capability::Capability;

// Read, validated and kept; no decision consults it: sending a direct message
// is governed by send.dm alone.
enum class DmTargets : std::uint8_t { any, contacts, none };

struct AgentRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> confirm;
  // Pattern to rule text, parsed at lookup. std::map orders keys bytewise
  // (unsigned), which fixes which of several matching patterns wins.
  std::map<std::string, std::string, std::less<>> rate;
  DmTargets dm_targets = DmTargets::any;

  // The rule for `c`: the entry keyed by its exact name if its value parses,
  // else the first key in order that matches `c` and whose value parses.
  std::optional<RateRule> rate_for(Capability c) const;

  friend bool operator==(const AgentRules&, const AgentRules&) = default;
};

// Matches nothing, so every capability is denied under it.
extern const AgentRules DENY_ALL;

struct PolicySet {
  std::uint32_t version = 1;
  // For callers that declared no agent label ("default" in the file).
  AgentRules default_rules;
  // Agent label (bytewise, case-sensitive) to its rules.
  std::map<std::string, AgentRules, std::less<>> agent;

  // No label: `default_rules`. A label: its own entry, else the agent entry
  // named "default", else DENY_ALL. The reference lives as long as the set
  // (or forever, for DENY_ALL).
  const AgentRules& rules_for(std::optional<std::string_view> label) const;

  // The built-in policy, used when there is no usable policy file: unlabelled
  // callers may do everything; labelled ones may read, chat (30 per minute per
  // send capability) and claim, must ask for files, rooms, contacts and quiet
  // settings, and may not sign in, administer, write to the board or destroy
  // rooms.
  static PolicySet builtin_default();

  friend bool operator==(const PolicySet&, const PolicySet&) = default;
};

}  // namespace tosk_policy::policy
