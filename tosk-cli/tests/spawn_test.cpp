// The spawn settings that need no process: the wait for a new daemon, the
// log's place, and refusals before anything runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tosk_cli/ipc/spawn.h"

namespace tosk_cli::ipc::spawn {
namespace {

namespace fs = std::filesystem;
using tosk_config::Env;

TEST(ReadyTimeout, TrimmedUnsignedSecondsElseFive) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t secs;
  };
  // The value is trimmed, may carry a leading "+" and may have leading zeros. Zero, a minus sign,
  // decimals, letters, empty text, unset, an inner space and a non-ASCII byte all fall back to 5.
  const Case cases[] = {
      {" 12 ", 12}, {"+7", 7},   {"\t3\n", 3}, {"0", 5},   {"-1", 5},    {"1.5", 5}, {"x", 5},
      {"", 5},      {std::nullopt, 5}, {"+", 5}, {"1 2", 5}, {"\xff", 5}, {"007", 7},
  };
  for (const auto& c : cases) {
    Env::Vars vars;
    if (c.value) vars["TOSK_DAEMON_READY_SECS"] = *c.value;
    EXPECT_EQ(ready_timeout(Env::fixed(vars)).count(), c.secs) << c.value.value_or("(unset)");
  }
  // Too large for a deadline: still a wait that does not end, not a wrapped one.
  const auto huge = ready_timeout(Env::fixed({{"TOSK_DAEMON_READY_SECS", "18446744073709551615"}}));
  EXPECT_GT(huge.count(), std::int64_t{1} << 32);
  EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
}

// A folder made by mkdtemp, which fills in the XXXXXX suffix in tmpl's buffer in place. It is
// removed recursively at the end, with errors ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tosk-spawn-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DaemonLog, InTheCacheFolderElseTheNullDevice) {
  TempDir dir;
  // Asking for the path also creates the cache folder. With no home variables at all the log goes
  // to /dev/null.
  EXPECT_EQ(daemon_log_path(Env::fixed({{"TOSK_HOME", dir.path().string()}})), dir.path() / "cache" / "daemon.log");
  EXPECT_TRUE(fs::is_directory(dir.path() / "cache"));
  EXPECT_EQ(daemon_log_path(Env::fixed({})), fs::path("/dev/null"));
}

TEST(DaemonLog, ShownWithTheHomeFolderAsTilde) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string elsewhere = (dir.path() / "elsewhere").string();
  struct Case {
    Env::Vars vars;
    std::string shown;
  };
  // A trailing slash on HOME changes nothing. TOSK_HOME under home gives ~/t/cache, and one
  // outside home stays absolute. XDG_CACHE_HOME gives <xdg>/tosk, and the default is
  // ~/.cache/tosk.
  const Case cases[] = {
      {{{"HOME", home}}, "~/.cache/tosk/daemon.log"},
      {{{"HOME", home + "/"}}, "~/.cache/tosk/daemon.log"},
      {{{"HOME", home}, {"TOSK_HOME", home + "/t"}}, "~/t/cache/daemon.log"},
      {{{"HOME", home}, {"TOSK_HOME", elsewhere}}, elsewhere + "/cache/daemon.log"},
      {{{"HOME", home}, {"XDG_CACHE_HOME", home + "/xdg"}}, "~/xdg/tosk/daemon.log"},
      // A sibling that merely starts with the same letters is not home.
      {{{"HOME", home}, {"TOSK_HOME", home + "2"}}, home + "2/cache/daemon.log"},
      {{{"TOSK_HOME", elsewhere}}, elsewhere + "/cache/daemon.log"},
      // No cache folder: the default place's name stays.
      {{}, "~/.cache/tosk/daemon.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_log_shown(Env::fixed(c.vars)), c.shown);
}

TEST(DaemonLog, OnlyARegularFileIsOpened) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep\n";
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, dir.path() / "link.log");
  fs::create_directory(dir.path() / "folder.log");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);

  // A symlink, a folder and a FIFO are each refused with "open daemon log <path>: " before any
  // program runs.
  for (const char* name : {"link.log", "folder.log", "fifo.log"}) {
    const fs::path log = dir.path() / name;
    const auto spawned = spawn_daemon("/bin/true", log);
    ASSERT_FALSE(spawned) << name;
    EXPECT_TRUE(spawned.error().message().starts_with("open daemon log " + log.string() + ": "))
        << spawned.error().message();
  }
  // The link's target keeps its text and its 0644 mode, so nothing was written or changed through
  // the link.
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

TEST(Spawn, AMissingProgramIsNamed) {
  TempDir dir;
  // The error names the missing program's full path and ends with the system's reason.
  const auto spawned = spawn_daemon(dir.path() / "no-such-tosk", dir.path() / "daemon.log");
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(),
            "spawn " + (dir.path() / "no-such-tosk").string() + " daemon: No such file or directory");
}

TEST(Spawn, OwnExecutableIsThisProgram) {
  const auto exe = own_executable();
  ASSERT_TRUE(exe) << exe.error().message();
  // The test binary's own absolute path, which is what lets the round-trip tests start a copy of
  // themselves as the daemon.
  EXPECT_EQ(exe->filename(), "tosk-cli-tests");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace tosk_cli::ipc::spawn
