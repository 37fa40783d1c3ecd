// Partition names: "_anon" without a nick, the nick when it passes the nick
// rules, and no partition (never a path) when it does not.
#include "tosk_daemon/state/inbox_partition.h"

#include <gtest/gtest.h>

namespace tosk_daemon::state {
namespace {

TEST(PartitionName, Table) {
  struct Case {
    std::optional<std::string> nick;
    std::optional<std::string> name;  // none: refused
  } cases[] = {
      {std::nullopt, "_anon"},
      {"", "_anon"},
      {"alice", "alice"},
      {" Alice ", "alice"},
      {"a_b-9", "a_b-9"},
      {"..", std::nullopt},
      {"../etc", std::nullopt},
      {"a/b", std::nullopt},
      {"   ", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(43, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = partition_name(c.nick);
    const std::string label = c.nick ? '"' + *c.nick + '"' : "none";
    if (c.name) {
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(*r, *c.name) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().code(), "bad_nick") << label;
    }
  }
}

}  // namespace
}  // namespace tosk_daemon::state
