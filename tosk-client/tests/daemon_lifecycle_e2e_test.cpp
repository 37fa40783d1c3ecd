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
  // is still taken.
  for (const bool own_socket : {true, false}) {
    SCOPED_TRACE(own_socket);
    auto env = w.env();
    if (own_socket) {
      env["TOSK_SOCKET"] = (w.root() / "run" / "other.sock").string();
    } else {
      fs::remove(w.socket());
    }
    Process second({exe, "run"}, env);
    // No daemon answers on its socket: it waits for the home a while first.
    ASSERT_EQ(second.wait_exit(30s), 1) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_NE(second.err().find("Error: another tosk daemon is already using " + w.home().string() +
                                " (use `tosk shutdown` to stop it first)"),
              std::string::npos)
        << second.err();
    EXPECT_FALSE(fs::exists(env["TOSK_SOCKET"]));
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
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
