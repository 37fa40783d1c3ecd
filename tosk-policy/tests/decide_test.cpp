/*
 * Table tests of decide: precedence among the deny, confirm and allow lists, rate-window
 * arithmetic, a zero-count rate, the built-in default policy, and the text from describe.
 */
#include "tosk_policy/decide.h"

#include <gtest/gtest.h>

#include <vector>

namespace tosk_policy::decide {

// gtest finds PrintTo by argument-dependent lookup in Decision's namespace, so a failing
// expectation prints the describe text instead of raw bytes.
void PrintTo(const Decision& d, std::ostream* os) { *os << describe(d); }

namespace {

using capability::all_capabilities;
using policy::AgentRules;
using policy::PolicySet;

// This fixed clock is large enough that now - 60'000 and similar offsets never wrap.
constexpr std::uint64_t now = 1'700'000'000'000;

// Only default_rules is set, so a call with no label reads exactly these rules.
PolicySet with_default(AgentRules rules) {
  PolicySet set;
  set.default_rules = std::move(rules);
  return set;
}

TEST(Decide, ListPrecedenceTable) {
  struct Case {
    AgentRules rules;
    Capability cap;
    Decision expected;
  };
  // With "*" allowed, everything passes except what a deny pattern names.
  const std::vector<Case> cases = {
      {{.allow = {"*"}, .deny = {"send.bbs"}}, Capability::send_bbs, Deny{Capability::send_bbs}},
      {{.allow = {"*"}, .deny = {"send.bbs"}}, Capability::send_dm, Allow{}},
      {{.allow = {"*"}, .deny = {"send.bbs"}}, Capability::admin, Allow{}},
      // Confirm beats allow; deny beats confirm; order inside lists is moot.
      {{.allow = {"file.send"}, .confirm = {"file.send"}}, Capability::file_send,
       Confirm{Capability::file_send}},
      {{.deny = {"file.*"}, .confirm = {"file.send"}}, Capability::file_send,
       Deny{Capability::file_send}},
      {{.allow = {"read", "*"}, .deny = {"admin"}, .confirm = {"admin"}}, Capability::admin,
       Deny{Capability::admin}},
      // Named by no list: denied.
      {{.allow = {"read"}}, Capability::send_dm, Deny{Capability::send_dm}},
      {{}, Capability::read, Deny{Capability::read}},
      {policy::DENY_ALL, Capability::read, Deny{Capability::read}},
      // Inert patterns grant nothing.
      {{.allow = {"send", ".*", "*.*", "", "Send.dm"}}, Capability::send_dm,
       Deny{Capability::send_dm}},
      // A rate on a denied or confirmed capability changes nothing.
      {{.deny = {"send.dm"}, .rate = {{"send.dm", "0/s"}}}, Capability::send_dm,
       Deny{Capability::send_dm}},
      {{.confirm = {"send.dm"}, .rate = {{"send.dm", "0/s"}}}, Capability::send_dm,
       Confirm{Capability::send_dm}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PolicySet set = with_default(cases[i].rules);
    // A full window must not matter for lists without a rate.
    EXPECT_EQ(decide(set, std::nullopt, cases[i].cap, now, now - 1, 1000), cases[i].expected)
        << "case " << i;
  }
}

TEST(Decide, RateWindowTable) {
  const PolicySet set = with_default({.allow = {"*"}, .rate = {{"send.*", "30/min"}}});
  struct Case {
    std::uint64_t now;
    std::uint64_t start;
    std::uint32_t count;
    Decision expected;
  };
  // The 30/min rule means a 60'000 ms window. With start 0, elapsed is about now, so the window is
  // long over. At elapsed 10'000 and count 30 the retry is 60'000 - 10'000 = 50'000. At elapsed
  // 59'999 it is 1, and a huge count is limited the same way.
  const std::vector<Case> cases = {
      {now, 0, 0, Allow{}},                                       // no window yet
      {now, now - 10'000, 29, Allow{}},                           // room left
      {now, now - 10'000, 30, RateLimited{Capability::send_dm, 50'000}},
      {now, now - 10'000, 4'000'000'000u, RateLimited{Capability::send_dm, 50'000}},
      {now, now - 59'999, 30, RateLimited{Capability::send_dm, 1}},
      {now, now - 60'000, 30, Allow{}},                           // window over
      {now, now, 30, RateLimited{Capability::send_dm, 60'000}},
      // A clock behind the window start counts as no time elapsed.
      {now, now + 5'000, 30, RateLimited{Capability::send_dm, 60'000}},
      {0, 1, 30, RateLimited{Capability::send_dm, 60'000}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(decide(set, std::nullopt, Capability::send_dm, c.now, c.start, c.count), c.expected)
        << "case " << i;
  }
  // Capabilities without a rule ignore the window.
  EXPECT_EQ(decide(set, std::nullopt, Capability::read, now, now, 1000), Decision{Allow{}});
}

TEST(Decide, ZeroCountAdmitsOnePerWindow) {
  // Traces for the "0/min" rule: the first call's window long ago ended, so it is allowed. The
  // second has elapsed 1 with count 1 >= 0, so the retry is 59'999. The third has elapsed 60'000,
  // so the window is over and it is allowed.
  const PolicySet set = with_default({.allow = {"*"}, .rate = {{"*", "0/min"}}});
  EXPECT_EQ(decide(set, std::nullopt, Capability::claim, now, 0, 0), Decision{Allow{}});
  EXPECT_EQ(decide(set, std::nullopt, Capability::claim, now + 1, now, 1),
            Decision{(RateLimited{Capability::claim, 59'999})});
  EXPECT_EQ(decide(set, std::nullopt, Capability::claim, now + 60'000, now, 1), Decision{Allow{}});
}

TEST(Decide, BuiltinDefault) {
  const PolicySet set = PolicySet::builtin_default();
  // The unlabelled caller may do everything, rate-free.
  for (Capability c : all_capabilities) {
    EXPECT_EQ(decide(set, std::nullopt, c, now, now, 1000), Decision{Allow{}}) << name(c);
  }
  struct Case {
    Capability cap;
    Decision expected;
  };
  const std::vector<Case> agent = {
      {Capability::read, Allow{}},
      {Capability::send_dm, Allow{}},
      {Capability::send_room, Allow{}},
      {Capability::send_lobby, Allow{}},
      {Capability::send_bbs, Deny{Capability::send_bbs}},
      {Capability::room_create, Confirm{Capability::room_create}},
      {Capability::room_accept, Confirm{Capability::room_accept}},
      {Capability::file_send, Confirm{Capability::file_send}},
      {Capability::file_accept, Confirm{Capability::file_accept}},
      {Capability::contacts_write, Confirm{Capability::contacts_write}},
      {Capability::identity, Deny{Capability::identity}},
      {Capability::moderate, Deny{Capability::moderate}},
      {Capability::claim, Allow{}},
      {Capability::settings, Confirm{Capability::settings}},
      {Capability::admin, Deny{Capability::admin}},
  };
  // The table has one row per capability.
  ASSERT_EQ(agent.size(), all_capabilities.size());
  for (const auto& c : agent) {
    // "any-agent" has no entry of its own, so rules_for falls back to the "default" agent. A start
    // of 0 keeps the rate window out of play.
    EXPECT_EQ(decide(set, "any-agent", c.cap, now, 0, 0), c.expected) << name(c.cap);
  }
  // send.dm matches "send.*" at 30/min. Elapsed 1 with count 30 gives 60'000 - 1 = 59'999. read
  // has no rate entry, so the same window still allows it.
  EXPECT_EQ(decide(set, "any-agent", Capability::send_dm, now, now - 1, 30),
            Decision{(RateLimited{Capability::send_dm, 59'999})});
  EXPECT_EQ(decide(set, "any-agent", Capability::read, now, now - 1, 30), Decision{Allow{}});
}

TEST(Decide, Describe) {
  EXPECT_EQ(describe(Allow{}), "allow");
  EXPECT_EQ(describe(Deny{Capability::send_bbs}), "deny send.bbs");
  EXPECT_EQ(describe(Confirm{Capability::file_send}), "confirm file.send");
  EXPECT_EQ(describe(RateLimited{Capability::send_dm, 50000}), "rate_limited send.dm 50000ms");
}

}  // namespace
}  // namespace tosk_policy::decide
