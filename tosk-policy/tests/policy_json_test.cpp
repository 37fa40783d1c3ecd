#include "tosk_policy/policy_json.h"

#include <gtest/gtest.h>

#include <vector>

#include "tosk_policy/decide.h"

namespace tosk_policy::policy {
namespace {

TEST(PolicyJson, FullFile) {
  const auto set = parse_policy_json(R"({
    "version": 7,
    "default": {"allow": ["*"], "deny": ["admin"], "dm_targets": "none"},
    "agent": {
      "claude": {"allow": ["read", "send.*"], "deny": ["send.bbs"], "confirm": ["file.*"],
                 "rate": {"send.*": "30/min", "*": "100/h"}, "dm_targets": "contacts"},
      "default": {}
    }
  })");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->version, 7u);
  EXPECT_EQ(set->default_rules.allow, std::vector<std::string>{"*"});
  EXPECT_EQ(set->default_rules.deny, std::vector<std::string>{"admin"});
  EXPECT_EQ(set->default_rules.dm_targets, DmTargets::none);
  ASSERT_EQ(set->agent.size(), 2u);
  const AgentRules& c = set->agent.at("claude");
  EXPECT_EQ(c.allow, (std::vector<std::string>{"read", "send.*"}));
  EXPECT_EQ(c.deny, std::vector<std::string>{"send.bbs"});
  EXPECT_EQ(c.confirm, std::vector<std::string>{"file.*"});
  EXPECT_EQ(c.rate.size(), 2u);
  EXPECT_EQ(c.rate.at("*"), "100/h");
  EXPECT_EQ(c.dm_targets, DmTargets::contacts);
  EXPECT_EQ(set->agent.at("default"), AgentRules{});
}

TEST(PolicyJson, MissingMembersAndDefaults) {
  const auto empty = parse_policy_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_TRUE(empty->agent.empty());
  EXPECT_EQ(empty->default_rules, AgentRules{});
  EXPECT_EQ(empty->default_rules.dm_targets, DmTargets::any);

  // Nothing of the built-in policy is merged into a valid file: with only an
  // "agent" member the unlabelled caller is denied everything and another
  // label finds no "default" entry.
  const auto only_agent = parse_policy_json(R"({"agent": {"bot": {"allow": ["*"]}}})");
  ASSERT_TRUE(only_agent);
  using decide::decide;
  using decide::Decision;
  for (Capability cap : capability::all_capabilities) {
    EXPECT_EQ(decide(*only_agent, std::nullopt, cap, 1, 0, 0), Decision{decide::Deny{cap}});
    EXPECT_EQ(decide(*only_agent, "bot", cap, 1, 0, 0), Decision{decide::Allow{}});
    EXPECT_EQ(decide(*only_agent, "Bot", cap, 1, 0, 0), Decision{decide::Deny{cap}});
    EXPECT_EQ(decide(*only_agent, "other", cap, 1, 0, 0), Decision{decide::Deny{cap}});
  }
}

TEST(PolicyJson, FreeKeysKeepTheirLastValue) {
  const auto set = parse_policy_json(R"({
    "agent": {"a": {"allow": ["read"]}, "b": {}, "a": {"allow": ["admin"],
              "rate": {"*": "1/s", "*": "2/s"}}}
  })");
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->agent.size(), 2u);
  EXPECT_EQ(set->agent.at("a").allow, std::vector<std::string>{"admin"});
  EXPECT_EQ(set->agent.at("a").rate.at("*"), "2/s");
}

TEST(PolicyJson, AcceptedOddities) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  const std::vector<Case> cases = {
      {R"({"version": 0})", "version lower bound"},
      {R"({"version": 4294967295})", "version upper bound"},
      {R"({"extra": {"x": 1, "x": 2}, "default": {"other": [1, {"y": 1, "y": 2}]}})",
       "repeats inside ignored members"},
      {R"({"default": {"rate": {"send.dm": "not a rule"}}})", "rate texts are parsed at lookup"},
      {R"({"default": {"allow": ["", "Send", "*.*"]}})", "inert patterns are kept"},
      {"\xef\xbb\xbf{}", "byte order mark"},
      {" \n{}\n\t ", "surrounding white space"},
      {R"({"agent": {}, "default": {"dm_targets": "none"}})", "dm_targets none"},
      {R"({"deep": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       "nesting inside an ignored member"},
  };
  for (const auto& c : cases) {
    const auto set = parse_policy_json(c.text);
    EXPECT_TRUE(set) << c.why << ": " << (set ? "" : set.error().message());
  }
}

TEST(PolicyJson, MalformedTable) {
  struct Case {
    std::string_view text;
    std::string_view message;  // a piece of the error text
  };
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"not json", "parse error"},
      {R"({"version": 1,})", "parse error"},
      {R"({} {})", "parse error"},
      {R"({"default": {"allow": ["a"]})", "parse error"},
      {"{\"default\": {\"allow\": [\"\xff\"]}}", "parse error"},
      {R"([])", "top level must be an object"},
      {R"("x")", "top level must be an object"},
      {R"(null)", "top level must be an object"},
      // A member given twice at the top level or in a rules object.
      {R"({"version": 1, "version": 1})", "duplicate member \"version\" in the top level"},
      {R"({"agent": {}, "agent": {}})", "duplicate member \"agent\""},
      {R"({"default": {}, "default": {}})", "duplicate member \"default\""},
      {R"({"unknown": 1, "unknown": 2})", "duplicate member \"unknown\""},
      {R"({"default": {"allow": [], "allow": []}})", "duplicate member \"allow\" in \"default\""},
      {R"({"agent": {"x": {"deny": [], "deny": []}}})", "duplicate member \"deny\" in agent \"x\""},
      {R"({"agent": {"x": {"z": 1, "z": 1}}})", "duplicate member \"z\""},
      // Wrong JSON types.
      {R"({"version": "1"})", "\"version\""},
      {R"({"version": 1.0})", "\"version\""},
      {R"({"version": -1})", "\"version\""},
      {R"({"version": 4294967296})", "\"version\""},
      {R"({"version": 1e40})", "\"version\""},
      {R"({"version": null})", "\"version\""},
      {R"({"agent": []})", "\"agent\" must be an object"},
      {R"({"agent": {"x": []}})", "agent \"x\" must be an object"},
      {R"({"default": "all"})", "\"default\" must be an object"},
      {R"({"default": {"allow": "*"}})", "\"allow\" of \"default\" must be an array of strings"},
      {R"({"default": {"allow": null}})", "\"allow\""},
      {R"({"default": {"confirm": [1]}})", "\"confirm\""},
      {R"({"default": {"deny": [["admin"]]}})", "\"deny\""},
      {R"({"default": {"rate": []}})", "\"rate\""},
      {R"({"default": {"rate": {"*": 30}}})", "\"rate\""},
      {R"({"default": {"rate": {"*": "1/s", "*": 1}}})", "\"rate\""},
      {R"({"agent": {"a": {"allow": 1}, "a": {}}})", "agent \"a\""},
      // dm_targets must be one of three names.
      {R"({"default": {"dm_targets": "Any"}})", "dm_targets"},
      {R"({"default": {"dm_targets": "everyone"}})", "dm_targets"},
      {R"({"default": {"dm_targets": ""}})", "dm_targets"},
      {R"({"default": {"dm_targets": 0}})", "dm_targets"},
  };
  for (const auto& c : cases) {
    const auto set = parse_policy_json(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().code(), "bad_policy");
    EXPECT_NE(set.error().message().find(c.message), std::string::npos)
        << c.text << " gave: " << set.error().message();
  }
}

TEST(PolicyJson, DeepNestingIsNoThreat) {
  // Far deeper than any recursive reader could go; the reader keeps only what
  // the policy uses, so this costs neither stack nor memory.
  const std::size_t depth = 200'000;
  std::string text = R"({"ignored": )";
  text.append(depth, '[');
  text.append(depth, ']');
  text += "}";
  EXPECT_TRUE(parse_policy_json(text));

  std::string bad = R"({"default": {"allow": )";
  bad.append(depth, '[');
  bad.append(depth, ']');
  bad += "}}";
  EXPECT_FALSE(parse_policy_json(bad));
}

}  // namespace
}  // namespace tosk_policy::policy
