/*
 * Tests the in-memory policy types. `AgentRules::rate_for` picks a rate text for a capability and
 * parses it. `PolicySet::rules_for` chooses which rules serve a caller's label. `DENY_ALL` holds
 * nothing but dm_targets none, and `builtin_default` is checked member by member.
 */
#include "tosk_policy/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tosk_policy::policy {
namespace {

using capability::all_capabilities;

TEST(AgentRules, RateForTable) {
  struct Case {
    // `std::less<>` makes the map transparent, so it can be searched with a string_view key
    // without building a string.
    std::map<std::string, std::string, std::less<>> rate;
    Capability cap;
    std::optional<RateRule> rule;
  };
  // `rate_for` tries the exact capability name first, then walks the keys in map order and takes
  // the first matching pattern whose value parses. An exact key whose value does not parse
  // ("lots") falls through to the patterns.
  const std::vector<Case> cases = {
      {{}, Capability::send_dm, std::nullopt},
      {{{"send.*", "30/min"}}, Capability::send_dm, RateRule{30, 60000}},
      {{{"send.*", "30/min"}}, Capability::read, std::nullopt},
      // "*" sorts before "send.*", so it wins the walk...
      {{{"*", "5/m"}, {"send.*", "30/min"}}, Capability::send_dm, RateRule{5, 60000}},
      // ...but an exact key beats every pattern.
      {{{"*", "5/m"}, {"send.*", "30/min"}, {"send.dm", "10/m"}}, Capability::send_dm,
       RateRule{10, 60000}},
      {{{"*", "5/m"}, {"send.*", "30/min"}, {"send.dm", "10/m"}}, Capability::send_room,
       RateRule{5, 60000}},
      // Values that do not parse are skipped silently.
      {{{"send.dm", "lots"}, {"send.*", "30/min"}}, Capability::send_dm, RateRule{30, 60000}},
      {{{"*", "bad"}, {"send.*", "30/min"}}, Capability::send_dm, RateRule{30, 60000}},
      {{{"*", "bad"}, {"send.*", "also bad"}}, Capability::send_dm, std::nullopt},
      // Inert patterns never match.
      {{{".*", "1/s"}, {"send", "1/s"}, {"Send.dm", "1/s"}}, Capability::send_dm, std::nullopt},
      {{{"room.*", "2/h"}}, Capability::room_accept, RateRule{2, 3600000}},
  };
  // The row index is printed so a failure points at its case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The designated initialiser sets only `rate`; every other member keeps its default, which
    // `rate_for` does not read.
    AgentRules rules{.rate = cases[i].rate};
    EXPECT_EQ(rules.rate_for(cases[i].cap), cases[i].rule) << "case " << i;
  }
}

TEST(PolicySet, RulesForFallback) {
  PolicySet set;
  set.default_rules.allow = {"top"};
  set.agent["default"].allow = {"agent-default"};
  set.agent["claude"].allow = {"claude"};
  // The empty label is an ordinary key and matches only an empty label, not an absent one.
  set.agent[""].allow = {"empty"};
  struct Case {
    std::optional<std::string_view> label;
    std::string_view first_allow;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "top"},
      {"claude", "claude"},
      {"default", "agent-default"},
      {"", "empty"},
      {"Claude", "agent-default"},  // labels are case-sensitive
      {"claude ", "agent-default"},
      {"someone", "agent-default"},
  };
  for (const auto& c : cases) {
    // `.at(0)` throws on an empty list; each rule set here has exactly one allow entry.
    EXPECT_EQ(set.rules_for(c.label).allow.at(0), c.first_allow)
        << (c.label ? std::string(*c.label) : "<none>");
  }

  // Without an agent "default" entry an unknown label gets DENY_ALL, and the
  // top-level default never serves a labelled caller.
  set.agent.erase("default");
  // Compares addresses: `rules_for` returns a reference to the shared `DENY_ALL` object and to
  // `default_rules` itself, not to copies.
  EXPECT_EQ(&set.rules_for("someone"), &DENY_ALL);
  EXPECT_EQ(&set.rules_for(std::nullopt), &set.default_rules);
}

TEST(PolicySet, DenyAllMatchesNothing) {
  EXPECT_TRUE(DENY_ALL.allow.empty());
  EXPECT_TRUE(DENY_ALL.deny.empty());
  EXPECT_TRUE(DENY_ALL.confirm.empty());
  EXPECT_TRUE(DENY_ALL.rate.empty());
  EXPECT_EQ(DENY_ALL.dm_targets, DmTargets::none);
}

TEST(PolicySet, BuiltinDefault) {
  const PolicySet set = PolicySet::builtin_default();
  EXPECT_EQ(set.version, 1u);
  EXPECT_EQ(set.default_rules.allow, std::vector<std::string>{"*"});
  EXPECT_TRUE(set.default_rules.deny.empty());
  EXPECT_TRUE(set.default_rules.confirm.empty());
  EXPECT_TRUE(set.default_rules.rate.empty());
  EXPECT_EQ(set.default_rules.dm_targets, DmTargets::any);
  ASSERT_EQ(set.agent.size(), 1u);
  const AgentRules& a = set.agent.at("default");
  EXPECT_EQ(a.allow, (std::vector<std::string>{"read", "send.dm", "send.room", "send.lobby", "claim"}));
  EXPECT_EQ(a.deny, (std::vector<std::string>{"identity", "admin", "send.bbs", "moderate"}));
  EXPECT_EQ(a.confirm, (std::vector<std::string>{"file.send", "file.accept", "room.create",
                                                 "room.accept", "contacts.write", "settings"}));
  EXPECT_EQ(a.rate.size(), 1u);
  EXPECT_EQ(a.rate.at("send.*"), "30/min");
  EXPECT_EQ(a.dm_targets, DmTargets::contacts);
  // The single "send.*" pattern covers all four send capabilities at 30 per 60,000 ms; read has no
  // rate.
  for (Capability c : {Capability::send_dm, Capability::send_room, Capability::send_lobby,
                       Capability::send_bbs}) {
    EXPECT_EQ(a.rate_for(c), (RateRule{30, 60000})) << name(c);
  }
  EXPECT_EQ(a.rate_for(Capability::read), std::nullopt);
}

}  // namespace
}  // namespace tosk_policy::policy
