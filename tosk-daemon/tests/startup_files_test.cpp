// What start-up does to the home folder before anything else: claim it for
// one daemon, and sweep the temporary files a crash left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/daemon/home_lock.h"
#include "tosk_daemon/inbox/cursor_book.h"

namespace tosk_daemon {
namespace {

namespace fs = std::filesystem;
using tosk_config::testing::mode_of;
using tosk_config::testing::TempHome;

TEST(HomeLock, OneHolderAtATimeAndReleasedWhenDropped) {
  TempHome home;
  const auto env = home.env();
  {
    // Taking the lock creates the home folder with mode 0700 and the lock file with mode 0600.
    auto first = HomeLock::take(env);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(home.tosk_home()), 0700u);
    EXPECT_EQ(mode_of(home.tosk_home() / "daemon.lock"), 0600u);
    // A second open of the file is a second holder, as another daemon's is.
    auto second = HomeLock::take(env);
    ASSERT_FALSE(second);
    const std::string me = std::to_string(::getpid());
    EXPECT_EQ(second.error().code(), "internal");
    // The holder is this same process, so its pid appears both as the owner and as the process to
    // stop.
    EXPECT_EQ(second.error().message(), "another tosk daemon (process " + me + ") is already using " +
                                            home.tosk_home().string() + " (stop process " + me + " first)");
    // Moving the lock keeps the hold alive in the new object; both objects are destroyed at the
    // end of the scope, which frees the lock for the final take.
    HomeLock moved = std::move(*first);
    EXPECT_FALSE(HomeLock::take(env)) << "a moved lock is still held";
  }
  EXPECT_TRUE(HomeLock::take(env));
}

TEST(HomeLock, HeldAgainstAnotherProcess) {
  TempHome home;
  const auto env = home.env();
  auto held = HomeLock::take(env);
  ASSERT_TRUE(held);
  const pid_t pid = ::fork();
  // The child exits 0 only when its own take fails; _exit skips the exit handlers and static
  // destructors in the child.
  if (pid == 0) ::_exit(HomeLock::take(env) ? 1 : 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other process took the lock";
}

TEST(HomeLock, PlantedSymlinkIsNotFollowed) {
  TempHome home;
  fs::create_directories(home.tosk_home());
  std::ofstream(home.root() / "elsewhere") << "keep";
  // The lock path is a symlink to a file outside the home; take refuses it, with "lock home
  // folder" as the last step in the error chain.
  fs::create_symlink(home.root() / "elsewhere", home.tosk_home() / "daemon.lock");
  auto lock = HomeLock::take(home.env());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().chain().back(), "lock home folder");
}

TEST(CursorTemporaries, CrashLeftoversGoTheCursorsStay) {
  TempHome home;
  const fs::path dir = home.root() / "alice";
  fs::create_directories(dir);
  // A child that has already exited and been reaped gives a pid no running process owns, used as
  // the dead writer in the first name.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  const std::string dead = std::to_string(pid);
  struct Case {
    std::string name;
    bool removed;
  };
  // Removed are the dead process's temporary and a six-character alphanumeric suffix; kept are
  // five or seven characters, a hyphen in the suffix, another base name, and the real files.
  const Case cases[] = {
      {".cursors.dat.tmp-" + dead + "-4-0", true},
      {"cursors.dat.tmp.a1B2c3", true},  // the older random names
      {"cursors.dat.tmp.a1B2c", false},
      {"cursors.dat.tmp.a1B2c3d", false},
      {"cursors.dat.tmp.a1-2c3", false},
      {"log.dat.tmp.a1B2c3", false},
      {"cursors.dat", false},
      {"log.dat", false},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
  // A directory with a matching name is neither removed nor counted, so the count is the two
  // removed files.
  fs::create_directory(dir / "cursors.dat.tmp.zzzzzz");
  EXPECT_EQ(inbox::remove_stale_cursor_temporaries(dir), 2u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "cursors.dat.tmp.zzzzzz"));
}

}  // namespace
}  // namespace tosk_daemon
