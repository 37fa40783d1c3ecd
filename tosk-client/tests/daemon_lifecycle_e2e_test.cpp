// `tosk run` as a real process where its surroundings misbehave: a log
// reader that goes away, a second daemon on the same home, a socket file
// removed and bound again by another daemon.
#include <gtest/gtest.h>
#include <sys/un.h>

#include "daemon_client.h"
#include "daemon_process.h"
#include "spawned_daemons.h"
#include "tosk_config/env.h"
#include "tosk_daemon/daemon/home_lock.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;


bool answers_status(const fs::path& socket) {
  DaemonClient cl(socket.string());
  if (!cl.connected()) return false;
  auto r = cl.call(c::Status{});
  return r && r->ok;
}

TEST(DaemonLifecycle, SurvivesItsLogReaderGoingAway) {
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.close_stderr();

  // Every connection logs its coming and going, and every login with the
  // relay down queues an identify: each line meets the broken pipe. (Past
  // the outbox's 1024 entries the logins log warnings too; the writer is the
  // same, and a thousand logins with their file syncs take half a minute.)
  for (int i = 0; i < 50; ++i) {
    DaemonClient cl(w.socket().string());
    ASSERT_TRUE(cl.connected()) << "connection " << i;
    auto r = cl.call(i % 10 == 0 ? c::Cmd(c::Login{"alice", "tok"}) : c::Cmd(c::Status{}));
    ASSERT_TRUE(r && r->ok) << "request " << i << " got no answer";
  }
  EXPECT_TRUE(answers_status(w.socket()));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(w.socket()));
}

TEST(DaemonLifecycle, SecondDaemonOnTheSameHomeIsRefused) {
  World w;
  Process first({exe, "run"}, w.env());
  ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();

  // Its own socket path, or the first one's removed from under it: the home
  // is still taken. The refusal names the first daemon; only while that one
  // answers on its socket does it say how to reach it.
  const std::string taken =
      "Error: another tosk daemon (process " + std::to_string(first.pid()) + ") is already using " + w.home().string();
  for (const bool own_socket : {true, false}) {
    SCOPED_TRACE(own_socket);
    auto env = w.env();
    std::string refusal = taken;
    if (own_socket) {
      env["TOSK_SOCKET"] = (w.root() / "run" / "other.sock").string();
      refusal += ", listening on " + w.socket().string() + " (use `TOSK_SOCKET='" + w.socket().string() +
                 "' tosk shutdown` to stop it first)";
    } else {
      fs::remove(w.socket());
      refusal += ", not answering on " + w.socket().string() + " (stop process " + std::to_string(first.pid()) +
                 " first)";
    }
    Process second({exe, "run"}, env);
    // Without its socket the first daemon may be stopping: the second waits
    // for the home a while first.
    ASSERT_EQ(second.wait_exit(30s), 1) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_NE(second.err().find(refusal + "\n"), std::string::npos) << second.err();
    EXPECT_FALSE(fs::exists(env["TOSK_SOCKET"]));
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// A daemon started where XDG_RUNTIME_DIR or TOSK_SOCKET pointed its socket
// elsewhere than a later shell looks (cron, ssh): a command there starts a
// second daemon, refused the home. What the command shows names the first
// one's socket and process, and the command it gives, run as printed from
// that shell, stops it.
TEST(DaemonLifecycle, ARefusedStartGivesACommandThatStopsTheHoldingDaemonFromThatShell) {
  struct Case {
    std::string name;
    bool runtime_dir;  // else TOSK_SOCKET
  };
  const Case cases[] = {{"XDG_RUNTIME_DIR", true}, {"TOSK_SOCKET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const fs::path bin = w.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(exe, bin / "tosk");
    auto shell = w.env();
    shell.erase("TOSK_SOCKET");
    shell.erase("TOSK_NO_SPAWN");
    shell["PATH"] = bin.string() + ":/usr/bin:/bin";
    auto first_env = shell;
    fs::path socket, home, shell_socket;
    std::string log_shown;
    if (c.runtime_dir) {
      // TOSK_HOME would put the socket in the home whatever the runtime folder.
      shell.erase("TOSK_HOME");
      first_env.erase("TOSK_HOME");
      fs::create_directories(w.root() / "xdg");
      first_env["XDG_RUNTIME_DIR"] = (w.root() / "xdg").string();
      socket = w.root() / "xdg" / "tosk.sock";
      home = w.root() / ".tosk";
      shell_socket = w.root() / ".cache" / "tosk" / "daemon.sock";
      log_shown = "~/.cache/tosk/daemon.log";
    } else {
      first_env["TOSK_SOCKET"] = w.socket().string();
      socket = w.socket();
      home = w.home();
      shell_socket = w.home() / "cache" / "daemon.sock";
      log_shown = "~/tosk-home/cache/daemon.log";
    }
    const StopsDaemons cleanup(shell_socket);
    Process first({exe, "run"}, first_env);
    ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready (socket: " + socket.string())) << first.err();

    const auto status = run_tosk(shell, {"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.out, "");
    const std::string command = "TOSK_SOCKET='" + socket.string() + "' tosk shutdown";
    EXPECT_EQ(status.err, "Error: auto-spawned tosk daemon exited before it was ready (exit code 1): another tosk "
                          "daemon (process " +
                              std::to_string(first.pid()) + ") is already using " + home.string() +
                              ", listening on " + socket.string() + " (use `" + command +
                              "` to stop it first); see " + log_shown + "\n");
    EXPECT_FALSE(fs::exists(shell_socket)) << "a second daemon bound the shell's socket";

    // Run as printed: whatever stands between the backticks.
    const auto from = status.err.find("(use `");
    const auto to = status.err.find("` to stop it first)");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string printed = status.err.substr(from + 6, to - from - 6);
    Process stop({"/bin/sh", "-c", printed}, shell);
    ASSERT_EQ(stop.wait_exit(30s), 0) << stop.err();
    EXPECT_EQ(stop.out(), "daemon shutdown requested\n");
    EXPECT_EQ(first.wait_exit(30s), 0) << first.err();
    EXPECT_FALSE(fs::exists(socket));
  }
}

// A stopping daemon holds its home a moment after its socket is gone: a
// start meanwhile (the command that follows `tosk shutdown`) waits for it.
TEST(DaemonLifecycle, AStartWaitsForTheHomeAStoppingDaemonStillHolds) {
  World w;
  const auto env = tosk_config::Env::fixed({{"HOME", w.root().string()}, {"TOSK_HOME", w.home().string()}});
  auto holder = std::optional(tosk_daemon::HomeLock::take(env));
  ASSERT_TRUE(*holder);
  Process d({exe, "run"}, w.env());
  EXPECT_FALSE(d.wait_exit(1s)) << "gave up on a home about to be free: " << d.err();
  holder.reset();
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready", 30s)) << d.err();
  EXPECT_TRUE(answers_status(w.socket()));

  // Stopped and started at once, as `tosk shutdown` and the next command do.
  DaemonClient cl(w.socket().string());
  ASSERT_TRUE(cl.connected());
  ASSERT_TRUE(cl.call(c::Shutdown{}));
  ASSERT_TRUE(wait_gone(w.socket(), 30s));
  Process next({exe, "run"}, w.env());
  ASSERT_TRUE(next.wait_for_stdout("tosk daemon ready", 30s)) << next.err();
  EXPECT_EQ(d.wait_exit(30s), 0) << d.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0);
}

TEST(DaemonLifecycle, ShutdownLeavesTheSocketAnotherDaemonBoundSince) {
  World a, b;
  Process first({exe, "run"}, a.env());
  ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();
  ASSERT_TRUE(fs::remove(a.socket()));

  auto env = b.env();
  env["TOSK_SOCKET"] = a.socket().string();
  Process second({exe, "run"}, env);
  ASSERT_TRUE(second.wait_for_stdout("tosk daemon ready")) << second.err();

  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(), 0);
  ASSERT_TRUE(fs::exists(a.socket())) << "the first daemon took the second one's socket";
  EXPECT_TRUE(answers_status(a.socket()));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(a.socket()));
}

// A home deep enough that its socket's path outgrows a socket address (108
// bytes): the daemon still binds it, clients reach it, and a second daemon
// of that home is still refused. TOSK_SOCKET unset (the socket sits in the
// home) or set to a path as long.
TEST(DaemonLifecycle, AHomeLongerThanASocketAddressStillGetsItsDaemon) {
  for (const bool socket_in_home : {true, false}) {
    SCOPED_TRACE(socket_in_home);
    World w;
    const fs::path home = w.root() / std::string(120, 'h') / "tosk-home";
    auto env = w.env();
    env["TOSK_HOME"] = home.string();
    const fs::path socket = socket_in_home ? home / "cache" / "daemon.sock" : home / "run" / "tosk.sock";
    if (socket_in_home) {
      env.erase("TOSK_SOCKET");
    } else {
      env["TOSK_SOCKET"] = socket.string();
    }
    ASSERT_GT(socket.string().size(), sizeof(sockaddr_un::sun_path));

    Process first({exe, "run"}, env);
    ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();
    EXPECT_TRUE(answers_status(socket));
    const auto status = run_tosk(env, {"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("relay:"), std::string::npos) << status.out;

    Process second({exe, "run"}, env);
    ASSERT_EQ(second.wait_exit(30s), 1) << second.err();
    EXPECT_NE(second.err().find("another tosk daemon is already running on " + socket.string()), std::string::npos)
        << second.err();
    EXPECT_TRUE(answers_status(socket)) << "the refused start took the socket";

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket));
  }
}

}  // namespace
}  // namespace tosk_test
