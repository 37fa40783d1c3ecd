// The daemon's log stays under its bound whoever pointed the daemon's output
// at it: a command that started the daemon in the background, or a user who
// started it by hand with its output appended there. A log that passes the
// bound becomes "daemon.log.1" and the daemon goes on in a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_process.h"
#include "file_text.h"
#include "spawned_daemons.h"
#include "tosk_platform/sys.h"

namespace tosk_test::daemon_log_e2e {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

Env spawning_env(const World& w) {
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  return env;
}

TEST(DaemonLog, ALogPastItsBoundIsTurnedOverAndTheDaemonLogsOn) {
  struct Case {
    const char* name;
    bool by_hand;  // `tosk run >>daemon.log 2>&1`, else started by `tosk status`
  };
  const Case cases[] = {{"started by a command", false}, {"started by hand", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const StopsDaemons cleanup(w.socket());
    const Env env = spawning_env(w);
    const fs::path log = w.home() / "cache" / "daemon.log";
    const fs::path older = w.home() / "cache" / "daemon.log.1";
    fs::create_directories(log.parent_path());
    // Written by the daemons before: a few lines short of the bound.
    const std::string before = "an old line\n";
    {
      std::ofstream old(log, std::ios::binary);
      const std::uint64_t filled = tosk_platform::sys::daemon_log_max_bytes - 64 * before.size();
      for (std::uint64_t n = 0; n < filled; n += before.size()) old << before;
    }
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);

    std::optional<Process> by_hand;
    if (c.by_hand) {
      by_hand.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run >>\"$1\" 2>&1", exe, log.string()},
                      env);
      const auto ready = [&] { return count_of(read_text(log) + read_text(older), "tosk daemon ready") == 1; };
      EXPECT_TRUE(wait_until(ready, 30s));
    } else {
      const auto status = run_tosk(env, {"status"});
      ASSERT_EQ(status.code, 0) << status.err;
    }
    const auto stop = run_tosk(env, {"shutdown"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    ASSERT_TRUE(wait_gone(w.socket()));
    if (by_hand) {
      EXPECT_TRUE(by_hand->wait_exit(20s));
    }

    ASSERT_TRUE(fs::exists(older)) << "never turned over";
    const std::string turned = read_text(older);
    EXPECT_EQ(turned.rfind(before, 0), 0u) << "the older file holds what was written before";
    EXPECT_LE(fs::file_size(older), tosk_platform::sys::daemon_log_max_bytes);
    const std::string now = read_text(log);
    EXPECT_LT(now.size(), 64 * 1024u);
    EXPECT_EQ(count_of(now, before), 0u);
    EXPECT_NE(now.find("shutdown requested"), std::string::npos) << "the daemon logged on in the new file:\n" << now;
    for (const auto& f : {log, older}) {
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << f;
    }
  }
}

}  // namespace
}  // namespace tosk_test::daemon_log_e2e
