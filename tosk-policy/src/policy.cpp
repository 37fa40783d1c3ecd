/*
 * Picks the rule set for a caller label and the rate rule for a capability, and builds the policy
 * used when no file is given. Rate texts are parsed on each lookup, so text that fails to parse is
 * simply passed over.
 */
#include "tosk_policy/policy.h"

namespace tosk_policy::policy {

// This is the fallback when a label matches no agent and there is no "default" agent. Its lists
// are empty, so decide denies every capability.
const AgentRules DENY_ALL{.dm_targets = DmTargets::none};

std::optional<RateRule> AgentRules::rate_for(Capability c) const {
  // An entry keyed by the exact capability name wins over any pattern. If that entry's text does
  // not parse, the pattern scan below still runs.
  if (auto it = rate.find(capability::name(c)); it != rate.end()) {
    if (auto rule = RateRule::parse(it->second)) return rule;
  }
  // Among patterns, the first one in the map's iteration order that matches and holds parseable
  // text wins.
  for (const auto& [pattern, text] : rate) {
    if (!capability::matches(c, pattern)) continue;
    if (auto rule = RateRule::parse(text)) return rule;
  }
  return std::nullopt;
}

const AgentRules& PolicySet::rules_for(std::optional<std::string_view> label) const {
  // An unlabelled caller uses default_rules. A labelled caller with no entry of its own falls back
  // to the "default" agent entry, not to default_rules.
  if (!label) return default_rules;
  if (auto it = agent.find(*label); it != agent.end()) return it->second;
  if (auto it = agent.find("default"); it != agent.end()) return it->second;
  return DENY_ALL;
}

PolicySet PolicySet::builtin_default() {
  PolicySet set;
  set.version = 1;
  // The unlabelled caller may use every capability with no rate. Any labelled agent gets the
  // "default" entry below, which caps each send.* capability at 30 per minute and limits DMs to
  // contacts.
  set.default_rules = AgentRules{.allow = {"*"}, .dm_targets = DmTargets::any};
  set.agent.emplace(
      "default",
      AgentRules{
          .allow = {"read", "send.dm", "send.room", "send.lobby", "claim"},
          .deny = {"identity", "admin", "send.bbs", "moderate"},
          .confirm = {"file.send", "file.accept", "room.create", "room.accept", "contacts.write",
                      "settings"},
          .rate = {{"send.*", "30/min"}},
          .dm_targets = DmTargets::contacts,
      });
  return set;
}

}  // namespace tosk_policy::policy
