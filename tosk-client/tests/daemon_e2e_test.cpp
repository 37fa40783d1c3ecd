// `tosk run` as a real process in a temporary world: start-up, the ready
// line, the files it makes, single instance, signals and shutdown.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "daemon_process.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;

const std::string exe = TOSK_EXE;

std::string ready_line(const World& w) {
  return "tosk daemon ready (socket: " + w.socket().string() + ", relay: wss://127.0.0.1:9/ws)\n";
}

TEST(DaemonProcess, StartsPrintsReadyAndStopsOnSigterm) {
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  EXPECT_EQ(d.out(), ready_line(w));

  EXPECT_EQ(fs::file_size(w.home() / "identity.dat"), 32u);
  EXPECT_EQ(file_mode(w.home() / "identity.dat"), 0600u);
  EXPECT_EQ(file_mode(w.socket()), 0600u);
  EXPECT_EQ(file_mode(w.socket().parent_path()), 0700u);

  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_FALSE(fs::exists(w.socket()));
  const auto& log = d.err();
  const auto starting = log.find("tosk daemon starting");
  const auto term = log.find("SIGTERM received");
  const auto down = log.find("daemon shutting down");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(term, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(starting, term);
  EXPECT_LT(term, down);
}

TEST(DaemonProcess, DaemonAliasAndSigintStopCleanly) {
  World w;
  Process d({exe, "daemon"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.signal(SIGINT);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_NE(d.err().find("SIGINT received"), std::string::npos) << d.err();
  EXPECT_FALSE(fs::exists(w.socket()));
}

TEST(DaemonProcess, JsonOutputAcknowledgesAfterShutdown) {
  World w;
  Process d({exe, "-o", "json", "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_EQ(d.out(), ready_line(w) + "{\"ok\":true}\n");
}

TEST(DaemonProcess, SecondDaemonIsRefusedAndFirstKeepsServing) {
  World w;
  Process first({exe, "run"}, w.env());
  ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();

  Process second({exe, "run"}, w.env());
  ASSERT_EQ(second.wait_exit(), 1) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_NE(second.err().find("Error: another tosk daemon is already running on " + w.socket().string() +
                              " (use `tosk shutdown` to stop it first)"),
            std::string::npos)
      << second.err();

  EXPECT_TRUE(fs::exists(w.socket()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(DaemonProcess, StaleSocketAfterKillIsReplaced) {
  World w;
  {
    Process killed({exe, "run"}, w.env());
    ASSERT_TRUE(killed.wait_for_stdout("tosk daemon ready")) << killed.err();
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait_exit(), -SIGKILL);
  }
  ASSERT_TRUE(fs::exists(w.socket())) << "a killed daemon leaves its socket file";
  Process next({exe, "run"}, w.env());
  ASSERT_TRUE(next.wait_for_stdout("tosk daemon ready")) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0);
}

TEST(DaemonProcess, RegularFileAtSocketPathIsReplaced) {
  World w;
  fs::create_directories(w.socket().parent_path());
  std::ofstream(w.socket()) << "not a socket";
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(DaemonProcess, PlaintextRelayIsRefusedBeforeStarting) {
  for (const bool json : {false, true}) {
    World w;
    auto env = w.env();
    env["TOSK_SERVER"] = "ws://127.0.0.1:9/ws";
    std::vector<std::string> args{exe, "run"};
    if (json) args.insert(args.begin() + 1, {"-o", "json"});
    Process d(args, env);
    ASSERT_EQ(d.wait_exit(), 1) << d.err();
    EXPECT_EQ(d.err().find("tosk daemon starting"), std::string::npos) << d.err();
    EXPECT_NE(d.err().find("Error: "), std::string::npos) << d.err();
    EXPECT_FALSE(fs::exists(w.home() / "identity.dat"));
    if (json) {
      EXPECT_EQ(d.out().rfind("{\"error\":{\"code\":1,\"kind\":null,\"message\":", 0), 0u) << d.out();
    } else {
      EXPECT_EQ(d.out(), "");
    }
  }
}

TEST(DaemonProcess, OverrideAllowsPlaintextRelay) {
  World w;
  auto env = w.env();
  env["TOSK_SERVER"] = "ws://127.0.0.1:9/ws";
  env["TOSK_INSECURE_TRANSPORT"] = "1";
  Process d({exe, "run"}, env);
  ASSERT_TRUE(d.wait_for_stdout("relay: ws://127.0.0.1:9/ws)")) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(EntryProcess, VersionHelpAndUsageErrors) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has;
  };
  const Case cases[] = {
      {{exe, "--version"}, 0, "tosk 0.42.28\n"},
      {{exe, "--help"}, 0, "Usage: tosk"},
      {{exe, "frobnicate"}, 2, ""},
      {{exe, "run", "extra"}, 2, ""},
  };
  for (const auto& c : cases) {
    Process p(c.args, w.env());
    EXPECT_EQ(p.wait_exit(), c.code) << c.args.back();
    EXPECT_NE(p.out().find(c.out_has), std::string::npos) << p.out();
  }
}

}  // namespace
}  // namespace tosk_test
