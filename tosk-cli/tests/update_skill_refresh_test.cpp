// The skill refresh that `tosk update` runs through the new executable: what
// a failed run says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tosk_cli/lifecycle/update.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_cli::lifecycle::update {
namespace {

TEST(SkillRefresh, AFailedRunNamesItsExitStatus) {
  tosk_protocol::testing::TempDir dir{"tosk-skill-refresh"};
  struct Case {
    std::string script;
    std::optional<std::string> error;
  };
  // A clean exit passes; exit 3 is named by its number; the shell killing itself with signal 9 is
  // named as a signal.
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "agent-skill refresh failed (exit status 3)"},
      {"kill -9 $$", "agent-skill refresh failed (exit status signal: 9)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so no case runs an earlier script.
    const auto exe = dir.path() / ("new-tosk-" + std::to_string(n++));
    {
      // The braces close the stream so the script is written out before chmod and the run.
      std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    }
    ASSERT_EQ(::chmod(exe.c_str(), 0700), 0);
    auto got = install::refresh_skills_via_new_binary(exe);
    if (!c.error) {
      EXPECT_TRUE(got) << c.script << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error().message(), *c.error);
  }
}

}  // namespace
}  // namespace tosk_cli::lifecycle::update
