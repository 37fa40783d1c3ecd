/*
 * Tests for the sys helpers: how the cache folder is chosen from the environment and created at
 * mode 0700, that its path is returned even when creating it fails, how the home and download
 * folders are derived without touching the disk, and a sanity bound on the clock.
 */
#include "tosk_platform/sys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tosk_config/testing/temp_home.h"

namespace tosk_platform::sys {
namespace {

using tosk_config::testing::mode_of;
using tosk_config::testing::TempHome;

TEST(Sys, CacheFolderRules) {
  TempHome home;
  const auto r = home.root().string();
  struct Case {
    Env::Vars vars;
    std::optional<std::string> want;
  };
  // Precedence by case: a non-empty TOSK_HOME gives <TOSK_HOME>/cache, an empty one counts as
  // unset so XDG_CACHE_HOME gives <xdg>/tosk, then HOME gives <home>/.cache/tosk, and with all of
  // them empty or absent there is no cache folder at all.
  const Case cases[] = {
      {{{"TOSK_HOME", r + "/th"}, {"XDG_CACHE_HOME", r + "/xdg"}, {"HOME", r + "/h"}}, r + "/th/cache"},
      {{{"TOSK_HOME", ""}, {"XDG_CACHE_HOME", r + "/xdg"}, {"HOME", r + "/h"}}, r + "/xdg/tosk"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", r + "/h"}}, r + "/h/.cache/tosk"},
      {{{"TOSK_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = cache_dir(Env(c.vars));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->string(), *c.want);
    EXPECT_TRUE(fs::is_directory(*got)) << *c.want;  // created on the way
    EXPECT_EQ(mode_of(*got), 0700u);
  }
}

TEST(Sys, CacheFolderCreationFailureStillGivesThePath) {
  TempHome home;
  const auto file = home.root() / "file";
  { std::ofstream(file) << "x"; }
  // A regular file stands where TOSK_HOME should be a folder, so the cache folder cannot be
  // created under it, yet the computed path must still come back.
  const auto got = cache_dir(Env::fixed({{"TOSK_HOME", file.string()}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, file / "cache");
}

TEST(Sys, HomeAndDownloadFolders) {
  EXPECT_EQ(home_dir(Env::fixed({{"HOME", "/h"}})), fs::path("/h"));
  EXPECT_EQ(home_dir(Env::fixed({{"HOME", ""}})), std::nullopt);
  EXPECT_EQ(sealed_file_dir(Env::fixed({{"HOME", "/h"}})), "/h/Downloads/tosk");
  // An empty or absent HOME makes the download folder relative to the working directory instead of
  // failing.
  EXPECT_EQ(sealed_file_dir(Env::fixed({{"HOME", ""}})), "./Downloads/tosk");
  EXPECT_EQ(sealed_file_dir(Env::fixed({})), "./Downloads/tosk");
  // sealed_file_dir only computes the path; it must not create it.
  EXPECT_FALSE(fs::exists("/h/Downloads/tosk"));
}

TEST(Sys, ClockIsAfter1970) {
  // Both bounds share the same base scaled by 1000, so a clock that mixes up seconds and
  // milliseconds fails one of them.
  EXPECT_GT(now_secs(), 1'600'000'000);
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace tosk_platform::sys
