/*
 * Tests the JSON policy reader end to end. `parse_policy_json` turns text into a `PolicySet`, and
 * `parse_policy_file` does the same while also listing the members it did not recognise.
 * `decide::decide` is then run on the parsed set to show what a file means for an unlabelled
 * caller and for labelled ones. Cases cover a full file, absent members and their defaults,
 * repeated keys, accepted edge inputs, the cap on reported unknown names, the README's own
 * example, a table of rejected inputs, and nesting far deeper than a recursive reader could
 * handle.
 */
#include "tosk_policy/policy_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tosk_policy/decide.h"

namespace tosk_policy::policy {
namespace {

TEST(PolicyJson, FullFile) {
  // Inside "agent", the key "default" is an ordinary entry beside "claude"; it is separate from
  // the top-level "default" member that fills `default_rules`.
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
  // The agent map counts "default" as one of its keys, so two entries are expected here.
  ASSERT_EQ(set->agent.size(), 2u);
  const AgentRules& c = set->agent.at("claude");
  EXPECT_EQ(c.allow, (std::vector<std::string>{"read", "send.*"}));
  EXPECT_EQ(c.deny, std::vector<std::string>{"send.bbs"});
  EXPECT_EQ(c.confirm, std::vector<std::string>{"file.*"});
  // Rate values are kept as the raw text ("100/h"), not checked at this point; a malformed rate
  // text still parses, as AcceptedOddities shows.
  EXPECT_EQ(c.rate.size(), 2u);
  EXPECT_EQ(c.rate.at("*"), "100/h");
  EXPECT_EQ(c.dm_targets, DmTargets::contacts);
  // An empty rules object compares equal to a value-initialised `AgentRules`, so each member the
  // file leaves out takes the struct's own default.
  EXPECT_EQ(set->agent.at("default"), AgentRules{});
}

TEST(PolicyJson, MissingMembersAndDefaults) {
  const auto empty = parse_policy_json("{}");
  ASSERT_TRUE(empty);
  // With no "version" member the set reports 1, not 0.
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
    // The unlabelled caller is served by `default_rules`, which is empty here, so every capability
    // is denied. "Bot" differs from "bot" only in case and still finds no entry; with no agent
    // "default" entry it too is denied, like "other".
    EXPECT_EQ(decide(*only_agent, std::nullopt, cap, 1, 0, 0), Decision{decide::Deny{cap}});
    EXPECT_EQ(decide(*only_agent, "bot", cap, 1, 0, 0), Decision{decide::Allow{}});
    EXPECT_EQ(decide(*only_agent, "Bot", cap, 1, 0, 0), Decision{decide::Deny{cap}});
    EXPECT_EQ(decide(*only_agent, "other", cap, 1, 0, 0), Decision{decide::Deny{cap}});
  }
}

// Repeats of free keys (agent labels and rate patterns) are accepted, and the later value replaces
// the earlier one whole. The second "a" does not merge with the first, so its allow list is only
// ["admin"]. Repeats of named members are rejected instead; see MalformedTable.
TEST(PolicyJson, FreeKeysKeepTheirLastValue) {
  const auto set = parse_policy_json(R"({
    "agent": {"a": {"allow": ["read"]}, "b": {}, "a": {"allow": ["admin"],
              "rate": {"*": "1/s", "*": "2/s"}}}
  })");
  ASSERT_TRUE(set) << set.error().message();
  // "a" appears twice in the text but occupies a single map entry, so the size is 2, not 3.
  ASSERT_EQ(set->agent.size(), 2u);
  EXPECT_EQ(set->agent.at("a").allow, std::vector<std::string>{"admin"});
  EXPECT_EQ(set->agent.at("a").rate.at("*"), "2/s");
}

TEST(PolicyJson, AcceptedOddities) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // Every row here must parse; `why` is printed only to identify a row that fails.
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
    // `error()` is only read when there is no value, since reading it from a successful
    // `std::expected` is not allowed.
    EXPECT_TRUE(set) << c.why << ": " << (set ? "" : set.error().message());
  }
}

// A misspelt member counts for nothing; it is named so that it can be
// reported, and a file that only misspells reads as one that grants nothing.
TEST(PolicyJson, UnknownMembersAreNamed) {
  std::string many = "{";
  // Builds a top level with `max_unknown_named + 4` unknown keys, "k0" upward, and ends with a
  // valid "version" so the text is well-formed JSON.
  for (std::size_t i = 0; i < max_unknown_named + 4; ++i) many += "\"k" + std::to_string(i) + "\": 1, ";
  many += "\"version\": 1}";
  struct Case {
    std::string text;
    std::vector<std::string> unknown;
  };
  // Each row lists the expected unknown members in document order, each with where it was found. A
  // fully known file yields an empty list. A key containing a control character is reported with
  // that character escaped.
  const std::vector<Case> cases = {
      {R"({"version": 1, "default": {"allow": ["*"]}, "agent": {"mcp": {"deny": ["send.dm"]}}})", {}},
      {R"({"agents": {"mcp": {"send.dm": "deny"}}})", {R"("agents" at the top level)"}},
      {R"({"agent": {"mcp": {"send.dm": "deny"}}, "defaults": {}})",
       {R"("send.dm" in agent "mcp")", R"("defaults" at the top level)"}},
      {R"({"default": {"allow": ["*"], "alow": ["read"], "rates": {}}})",
       {R"("alow" in "default")", R"("rates" in "default")"}},
      {"{\"x\\u001b[2J\": 1}", {"\"x\\x1b[2J\" at the top level"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_policy_file(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->unknown, c.unknown) << c.text;
    // Unknown members change nothing in the result: the set from `parse_policy_file` equals the
    // set from `parse_policy_json` on the same text.
    EXPECT_EQ(parsed->set, *parse_policy_json(c.text));
  }
  const auto capped = parse_policy_file(many);
  ASSERT_TRUE(capped);
  // With N = `max_unknown_named`, the first N unknown keys are named and one more entry sums up
  // the rest. N+4 keys therefore give N+1 entries, the last being "and 4 more".
  ASSERT_EQ(capped->unknown.size(), max_unknown_named + 1);
  EXPECT_EQ(capped->unknown.front(), R"("k0" at the top level)");
  EXPECT_EQ(capped->unknown.back(), "and 4 more");

  // What the misspelt file means: the user, without a "default" member, is
  // denied everything, and so is every agent.
  const auto locked = parse_policy_file(R"({"agents": {"mcp": {"send.dm": "deny"}}})");
  ASSERT_TRUE(locked);
  // The only member, "agents", is unknown, so `default_rules` stays empty and even read is denied
  // to the user.
  EXPECT_EQ(decide::decide(locked->set, std::nullopt, capability::Capability::read, 0, 0, 0),
            decide::Decision{decide::Deny{capability::Capability::read}});
}

// The example the README gives of the file's format: it parses with no
// member left unknown and does what the README says of it.
TEST(PolicyJson, TheReadmesExampleDoesWhatItSays) {
  // Reads the whole README, then cuts out the first fenced json block after the "## Consent
  // policy" heading.
  std::ifstream in(TOSK_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const auto section = readme.find("## Consent policy");
  ASSERT_NE(section, std::string::npos);
  const std::string open = "```json\n";
  const auto begin = readme.find(open, section);
  ASSERT_NE(begin, std::string::npos);
  const auto end = readme.find("\n```", begin + open.size());
  ASSERT_NE(end, std::string::npos);
  // The slice starts just after the opening fence and its newline, and stops at the newline before
  // the closing fence, so neither fence is part of the text parsed.
  const auto example = std::string_view(readme).substr(begin + open.size(), end - begin - open.size());
  const auto parsed = parse_policy_file(example);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->unknown.empty());

  using capability::Capability;
  using decide::Allow;
  using decide::Confirm;
  using decide::Deny;
  const auto decision = [&](std::optional<std::string_view> label, Capability cap) {
    return decide::decide(parsed->set, label, cap, 0, 0, 0);
  };
  for (Capability cap : capability::all_capabilities) {
    // Under the example, the unlabelled user is allowed every capability.
    EXPECT_EQ(decision(std::nullopt, cap), decide::Decision{Allow{}}) << "the user: " << capability::name(cap);
  }
  struct Case {
    std::string_view label;
    Capability cap;
    decide::Decision want;
  };
  // "someone" has no entry of its own. Because it is allowed read, it is not getting `DENY_ALL`,
  // so it is answered from the example's agent "default" entry.
  const std::vector<Case> cases = {
      {"mcp", Capability::read, Allow{}},
      {"mcp", Capability::claim, Allow{}},
      {"mcp", Capability::send_room, Allow{}},
      {"mcp", Capability::send_dm, Deny{Capability::send_dm}},
      {"mcp", Capability::file_send, Deny{Capability::file_send}},
      {"mcp", Capability::admin, Deny{Capability::admin}},
      {"someone", Capability::read, Allow{}},
      {"someone", Capability::send_dm, Confirm{Capability::send_dm}},
      {"someone", Capability::admin, Deny{Capability::admin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision(c.label, c.cap), c.want) << c.label << " " << capability::name(c.cap);
  }
  // "mcp" has a rate for `send_lobby` of 30 per 60,000 ms, which is a per-minute rule.
  const auto rate = parsed->set.rules_for("mcp").rate_for(Capability::send_lobby);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->count, 30u);
  EXPECT_EQ(rate->window_ms, 60'000u);
}

TEST(PolicyJson, MalformedTable) {
  struct Case {
    std::string_view text;
    std::string_view message;  // a piece of the error text
  };
  // Every row must fail with code "bad_policy", and the message must contain the given piece. Rows
  // include a member repeated at the top level or in a rules object, numbers that are fractional,
  // negative or out of the 32-bit range, and dm_targets names that differ only in case.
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
    // `ASSERT_FALSE` stops the test at the first accepted input, so `error()` below is never read
    // from a value.
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().code(), "bad_policy");
    EXPECT_NE(set.error().message().find(c.message), std::string::npos)
        << c.text << " gave: " << set.error().message();
  }
}

// 200,000 brackets deep inside an ignored member must parse, because content the policy does not
// use is skipped rather than built.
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
  // The same nesting where "allow" expects an array of strings is rejected rather than skipped.
  EXPECT_FALSE(parse_policy_json(bad));
}

}  // namespace
}  // namespace tosk_policy::policy
