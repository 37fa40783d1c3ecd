/*
 * Checks that log_skill_sync_results writes exactly one line per sync entry, in input order. A
 * success gives an INFO line with the count of drop paths, including zero, and a failure gives a
 * WARN line whose error text puts the error's context before its message.
 */
#include "tosk_daemon/daemon/agent_hosts.h"

#include <gtest/gtest.h>

#include "tosk_config/testing/temp_home.h"

namespace tosk_daemon::agent_hosts {
namespace {

namespace plugin = tosk_platform::plugin;

TEST(SkillSyncLog, OneLinePerHostInOrderEvenWithNoDrops) {
  tosk_config::testing::LogCapture logs;
  std::vector<plugin::SyncEntry> results;
  results.push_back({"hermes", std::vector<std::filesystem::path>{"/a", "/b"}});
  // The context "create /x" is expected ahead of the message "Not a directory", joined by a colon,
  // in the warning line.
  results.push_back({"claude", std::unexpected(tosk_protocol::Error("io", "Not a directory").context("create /x"))});
  results.push_back({"empty", std::vector<std::filesystem::path>{}});
  log_skill_sync_results(results);
  const auto lines = logs.taken();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[INFO] synced agent skill, host=hermes, drops=2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[WARN] agent skill sync failed, host=claude, error=create /x: Not a directory"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("synced agent skill, host=empty, drops=0"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace tosk_daemon::agent_hosts
