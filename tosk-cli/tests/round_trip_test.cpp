// The daemon round trip in-process, against the shared fake daemon or no
// daemon at all: what reaches the socket, what is refused before it, and
// the texts of a failed connect or start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tosk_cli/command/exec.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/ipc/spawn.h"
#include "tosk_cli/say.h"
#include "tosk_cli/stream/attach.h"
#include "tosk_ipc/call_error.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_cli::round_trip_tests {
namespace {

namespace fs = std::filesystem;
namespace grammar = command::grammar;
namespace resp = tosk_protocol::resp;
using ctx::Format;
using tosk_ipc::testing::EnvScope;
using tosk_ipc::testing::FakeDaemon;
using tosk_protocol::CmdResponse;

const std::string connect_hint = " — is `tosk run` running? (`tosk daemon` is an alias)";

// A world with no daemon: its own home, cache and socket path, and nothing
// else from the environment that could move them. Should a start happen by
// mistake, the process started is this test program, told to run no test.
struct EmptyWorld {
  tosk_protocol::testing::TempDir dir{"tosk-round-trip"};
  EnvScope env;
  EmptyWorld() {
    // HOME, TOSK_HOME and TOSK_SOCKET all point into the temporary folder, so every path the code
    // derives stays inside it.
    env.set("HOME", dir.path().string());
    env.set("TOSK_HOME", (dir.path() / "home").string());
    env.set("TOSK_SOCKET", socket().string());
    env.set("XDG_CACHE_HOME", std::nullopt);
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    // Cleared so that each test decides for itself whether a start is allowed.
    env.set("TOSK_NO_SPAWN", std::nullopt);
    // "-*" is a negative gtest filter that excludes every test name.
    env.set("GTEST_FILTER", "-*");
  }
  fs::path socket() const { return dir.path() / "run" / "tosk.sock"; }
  // The same TOSK_HOME/cache/daemon.log place that spawn_test expects from daemon_log_path.
  fs::path log() const { return dir.path() / "home" / "cache" / "daemon.log"; }
};

TEST(Exec, ARefusedPlanReachesNoDaemonAndStartsNone) {
  EmptyWorld world;
  const std::string refusal = "no message — `tosk dm <nick> <text>` (the `tosk @nick <text>` shorthand works too)";
  // A dm with no text is refused by the plan itself. This gives exit code 1, and say::run_dm gives
  // the same text for "@bob". Neither the socket nor the log exists afterwards, so nothing was
  // started.
  auto sent = command::exec::exec(grammar::Dm{"bob", {}}, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), refusal);
  EXPECT_EQ(exit::code_for(sent.error()), 1u);
  auto dm = say::run_dm("@bob", {}, Format::json);
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().message(), refusal);
  EXPECT_FALSE(fs::exists(world.socket()));
  EXPECT_FALSE(fs::exists(world.log()));
}

TEST(ConnectOrSpawn, RefusalsBeforeAnyStart) {
  EmptyWorld world;
  const std::string shown = world.socket().string();
  // An empty TOSK_NO_SPAWN counts as set.
  for (const char* value : {"1", ""}) {
    world.env.set("TOSK_NO_SPAWN", value);
    auto r = ipc::spawn::one_shot(tosk_protocol::cmd::Status{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no tosk daemon running at " + shown + " (TOSK_NO_SPAWN set; not auto-spawning)");
    // The refusal is not an IpcCallError, so it can't be mistaken for a daemon's answer.
    EXPECT_EQ(tosk_ipc::IpcCallError::find(r.error()), std::nullopt);
  }
  world.env.set("TOSK_NO_SPAWN", std::nullopt);

  // A start that fails names the socket and the whole cause.
  fs::create_directories(world.log());
  auto failed = ipc::spawn::connect_or_spawn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no tosk daemon running at " + shown + " and could not auto-spawn one: open daemon log " +
                                          world.log().string() + ": Is a directory");

  // No socket path at all: the path error, unchanged.
  for (const char* name : {"TOSK_SOCKET", "TOSK_HOME", "HOME"}) world.env.set(name, std::nullopt);
  auto no_path = ipc::spawn::connect_or_spawn();
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "no cache dir");
  EXPECT_FALSE(fs::exists(world.socket()));
}

// A started daemon that ends before it binds: the wait stops at once and
// gives the daemon's own last error line, not a time-out.
TEST(AwaitSocketReady, AChildThatExitsEndsTheWaitWithItsLastError) {
  EmptyWorld world;
  const fs::path log = ipc::spawn::daemon_log_path();
  { std::ofstream(log, std::ios::app) << "Error: from an earlier run\n"; }
  std::error_code ec;
  const auto before = fs::file_size(log, ec);
  ASSERT_FALSE(ec);
  // The child's stdout is appended to the log: a WARN line, an Error line, an empty line, then
  // exit 3. The expected text takes the last Error line with its prefix stripped and skips the
  // trailing blank line.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    ::dup2(fd, 1);
    ::execl("/bin/sh", "sh", "-c",
            "echo '2026-01-01T00:00:00Z WARN starting'; echo 'Error: refusing to use \"ws://x\"'; echo; exit 3",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto started = std::chrono::steady_clock::now();
  // The limit is 600 s, yet the test requires an answer within 60 s. The wait must therefore watch
  // the child rather than run out the clock.
  auto r = ipc::spawn::await_socket_ready(world.socket().string(), std::chrono::seconds(600),
                                          ipc::spawn::SpawnedChild{pid, log, before});
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(r.error().code(), "daemon_exited");
  EXPECT_EQ(r.error().message(), "auto-spawned tosk daemon exited before it was ready (exit code 3): refusing to use "
                                 "\"ws://x\"; see ~/home/cache/daemon.log");
}

TEST(LastErrorLine, Table) {
  struct Case {
    std::string log;
    std::string want;
  };
  // Blank logs give "". Without Error lines the last non-empty line wins, so "a\nb\n" gives "b".
  // An Error line wins over any later plain line, the last of several Error lines is taken, and a
  // trailing \r is trimmed.
  const Case cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"a\nb\n", "b"},
      {"Error: one\nlater line\n", "one"},
      {"Error: one\nError: two\r\n\n", "two"},
      {"no newline at the end", "no newline at the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::spawn::last_error_line(c.log), c.want) << c.log;
}

TEST(AwaitSocketReady, TheTimeoutNamesTheLogAndTheLastConnectError) {
  EmptyWorld world;
  const std::string head = "auto-spawned tosk daemon did not become ready within ";
  const std::string log = "; check ~/home/cache/daemon.log for errors. last connect error: ";
  // No try fits in no time at all.
  auto none = ipc::spawn::await_socket_ready(world.socket().string(), std::chrono::seconds(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), head + "0s" + log + "(none)");
  // The last of several failed tries, its whole chain.
  auto late = ipc::spawn::await_socket_ready(world.socket().string(), std::chrono::seconds(1));
  ASSERT_FALSE(late);
  // The last error keeps its whole chain: the connect text, the hint, then the system's reason.
  EXPECT_EQ(late.error().message(), head + "1s" + log + "could not connect to tosk daemon at " +
                                        world.socket().string() + connect_hint + ": No such file or directory");
}

// Run as the started "daemon" by the tests below: it stays alive for a
// while and never binds the socket, so only a deadline ends their wait.
TEST(SpawnStandIn, StaysAliveWithoutBinding) {
  const char* secs = std::getenv("TOSK_TEST_STAND_IN_SECS");
  // Skipped in a normal run; it runs only in a copy started by start_a_silent_daemon.
  if (secs == nullptr) GTEST_SKIP() << "only run as a started stand-in daemon";
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(secs)));
}

void start_a_silent_daemon(EmptyWorld& world) {
  world.env.set("GTEST_FILTER", "SpawnStandIn.StaysAliveWithoutBinding");
  world.env.set("TOSK_TEST_STAND_IN_SECS", "8");
}

TEST(ConnectOrSpawn, ADeadlineShortensTheWaitForTheStartedDaemon) {
  EmptyWorld world;
  start_a_silent_daemon(world);
  // The deadline is 300 ms away, and the message reports it as "within 1s".
  auto r = ipc::spawn::connect_or_spawn(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("auto-spawned tosk daemon did not become ready within 1s"))
      << r.error().message();
}

TEST(RecordsSnapshot, ItsLimitCoversStartingTheDaemon) {
  EmptyWorld world;
  start_a_silent_daemon(world);
  auto got = stream::fetch_record_snapshot();
  const auto* fallback = std::get_if<stream::RecordsFallback>(&got);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->detail, tosk_ipc::no_answer_within(std::chrono::seconds(5)).message());
  EXPECT_FALSE(fallback->older);
}

TEST(OneShot, ADaemonThatRefusesHelloStillCountsAsRunning) {
  // Hello is refused with bad_frame, yet one_shot still sends its command; the log shows both
  // requests.
  FakeDaemon fake(FakeDaemon::steps({tosk_ipc::testing::refuse("bad_frame", "who are you"),
                                     tosk_ipc::testing::answer(CmdResponse{resp::PolicyDecided{true}})}));
  EnvScope env;
  env.set("TOSK_SOCKET", fake.path());
  env.set("TOSK_NO_SPAWN", "1");
  auto r = ipc::spawn::one_shot(tosk_protocol::cmd::PolicyPending{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, CmdResponse{resp::PolicyDecided{true}});
  fake.join();
  EXPECT_EQ(fake.log(), (std::vector<std::string>{"r1 hello", "r2 policy_pending"}));
}

TEST(RoomAck, AnySuccessIsAcknowledgedInEveryFormAndAnErrorIsNot) {
  struct Case {
    Format format;
    CmdResponse answer;
    report::Report want;
  };
  // The binary form is these two bytes followed by the text's bytes.
  tosk_protocol::Bytes binary = {0x01, 0x0B};
  for (char c : std::string("joined room")) binary.push_back(static_cast<std::uint8_t>(c));
  const Case cases[] = {
      {Format::human, CmdResponse{resp::Subscribed{}}, report::Lines{{"joined room"}}},
      {Format::human, CmdResponse{resp::PolicyDecided{false}}, report::Lines{{"joined room"}}},
      {Format::json, CmdResponse{resp::ShuttingDown{}},
       report::JsonValue{tosk_protocol::Json::parse(R"({"lines":["joined room"]})")}},
      {Format::binary, CmdResponse{resp::Subscribed{}}, report::BinaryBytes{binary}},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(FakeDaemon::hello_then(tosk_ipc::testing::answer(c.answer)));
    EnvScope env;
    env.set("TOSK_SOCKET", fake.path());
    auto r = room::room_ack("joined room", grammar::room::Accept{"r-7"}, c.format);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    fake.join();
    ASSERT_EQ(fake.seen().size(), 2u);
    // The second request is RoomAccept carrying the id from the grammar.
    EXPECT_EQ(fake.seen()[1].cmd, tosk_protocol::cmd::Cmd{tosk_protocol::cmd::RoomAccept{"r-7"}});
  }

  FakeDaemon fake(FakeDaemon::hello_then(tosk_ipc::testing::refuse("room_unknown", "no such room")));
  EnvScope env;
  env.set("TOSK_SOCKET", fake.path());
  auto refused = room::room_ack("joined room", grammar::room::Accept{"r-7"}, Format::json);
  ASSERT_FALSE(refused);
  // A refusal comes back as an IpcCallError holding the daemon's code and message unchanged.
  EXPECT_EQ(tosk_ipc::IpcCallError::find(refused.error()), (tosk_ipc::IpcCallError{"room_unknown", "no such room"}));
}

}  // namespace
}  // namespace tosk_cli::round_trip_tests
