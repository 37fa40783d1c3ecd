/*
 * Checks the Capability enumerators' order, their names and their fmt output, and the pattern
 * rules of matches() across every capability.
 */
#include "tosk_policy/capability.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tosk_policy::capability {
namespace {

TEST(Capability, NamesInByteOrder) {
  const std::vector<std::string_view> expected = {
      "read",        "send.dm",     "send.room",      "send.lobby", "send.bbs",
      "room.create", "room.accept", "file.send",      "file.accept", "contacts.write",
      "identity",    "moderate",    "claim",          "settings",   "admin"};
  ASSERT_EQ(all_capabilities.size(), expected.size());
  for (std::size_t i = 0; i < all_capabilities.size(); ++i) {
    // Each enumerator's numeric value must equal its position in all_capabilities, so the expected
    // list also fixes the enum order.
    EXPECT_EQ(static_cast<std::size_t>(all_capabilities[i]), i);
    EXPECT_EQ(name(all_capabilities[i]), expected[i]);
    EXPECT_EQ(fmt::format("{}", all_capabilities[i]), expected[i]);
  }
}

// Returns the full set of names a pattern matches, so each case below is compared as a whole match
// set rather than one capability at a time.
std::set<std::string_view> matched_by(std::string_view pattern) {
  std::set<std::string_view> out;
  for (Capability c : all_capabilities) {
    if (matches(c, pattern)) out.insert(name(c));
  }
  return out;
}

TEST(Capability, PatternTable) {
  std::set<std::string_view> every;
  for (Capability c : all_capabilities) every.insert(name(c));
  struct Case {
    std::string_view pattern;
    std::set<std::string_view> matched;
  };
  // Only "*", exact names, and "family.*" for a family with dotted members match anything.
  // "read.*" matches nothing even though "read" exists.
  const std::vector<Case> cases = {
      {"*", every},
      {"send.*", {"send.dm", "send.room", "send.lobby", "send.bbs"}},
      {"room.*", {"room.create", "room.accept"}},
      {"file.*", {"file.send", "file.accept"}},
      {"contacts.*", {"contacts.write"}},
      {"send.dm", {"send.dm"}},
      {"admin", {"admin"}},
      {"read", {"read"}},
      // Inert patterns: wildcards without a prefix, bare prefixes, other case,
      // partial names and wildcards that would only match by equality.
      {".*", {}},
      {"*.*", {}},
      {"send", {}},
      {"", {}},
      {"Send.dm", {}},
      {"SEND.*", {}},
      {"send.", {}},
      {"send.d", {}},
      {"sen.*", {}},
      {"read.*", {}},
      {"send.dm.*", {}},
      {"**", {}},
      {" *", {}},
      {"send.dm ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matched_by(c.pattern), c.matched) << "pattern \"" << c.pattern << '"';
  }
  // A pattern carrying a NUL must not compare equal through C strings.
  EXPECT_TRUE(matched_by(std::string_view("admin\0", 6)).empty());
}

}  // namespace
}  // namespace tosk_policy::capability
