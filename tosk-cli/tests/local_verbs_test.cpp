// The dispatcher's local verbs in-process: `web` against the shared fake
// daemon and a discovery file written late or never, the browser opener
// through a recorder script; `run` through the role the entry hands in;
// `login` without a key and `completions`, which reach no daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tosk_cli/cockpit_verb.h"
#include "tosk_cli/command/grammar.h"
#include "tosk_cli/dispatch.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/report/present.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_platform/discovery.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_cli::local_verbs_tests {
namespace {

namespace fs = std::filesystem;
namespace fake = tosk_ipc::testing;
namespace grammar = command::grammar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A world around a fake daemon: its own home, and PATH limited to a folder
// of the test's choosing so that no real browser opener is found.
struct World {
  // dir is built before env and destroyed after it, so the folder outlives env's teardown.
  tosk_protocol::testing::TempDir dir{"tosk-local-verbs"};
  fake::EnvScope env;
  // TOSK_SOCKET points the client at the fake daemon. BROWSER is cleared, so only a test that sets
  // it gets an opener.
  explicit World(const fake::FakeDaemon& daemon) {
    env.set("HOME", dir.path().string());
    env.set("TOSK_HOME", home().string());
    env.set("TOSK_SOCKET", daemon.path());
    env.set("TOSK_NO_SPAWN", "1");
    fs::create_directories(bin());
    // PATH holds only the test's bin folder, so no real browser opener can be found.
    env.set("PATH", bin().string());
    env.set("BROWSER", std::nullopt);
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path bin() const { return dir.path() / "bin"; }

  // A browser stand-in that writes its argument count and arguments, whole
  // or not at all.
  fs::path recorder() const {
    const fs::path script = bin() / "record-browser";
    const std::string out = (dir.path() / "opened").string();
    // The record is written to a .tmp file and then renamed, so opened() never reads half a
    // record. The script's own PATH brings back printf and mv, which the test's limited PATH would
    // hide.
    std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$#\" \"$@\" > '" << out
                          << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // Polls every 20 ms until the record appears or the limit passes. nullopt means nothing was
  // opened.
  std::optional<std::string> opened(std::chrono::seconds limit = 20s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::ifstream in(dir.path() / "opened");
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// `hello` answered, then the moment the client closed is noted.
struct HeldConnection {
  // Atomic because the script runs on the daemon's thread while the test reads the value. It holds
  // steady_clock ticks and stays 0 until the close is recorded.
  std::atomic<Clock::rep> closed_at{0};
  fake::FakeDaemon::Script script() {
    return [this](fake::FakeConn& conn) {
      conn.answer_hello();
      (void)conn.client_closed();
      closed_at = Clock::now().time_since_epoch().count();
    };
  }
  // Turns the stored ticks back into a time point for comparison.
  Clock::time_point closed() const { return Clock::time_point(Clock::duration(closed_at.load())); }
};

std::string present_text(report::Report r, ctx::Format format) {
  std::ostringstream out;
  // Rendering must succeed, and the text is returned either way.
  EXPECT_TRUE(report::present(std::move(r), format, out));
  return out.str();
}

TEST(Web, FindsTheCockpitWrittenLateAndOpensIt) {
  HeldConnection held;
  fake::FakeDaemon daemon(held.script());
  World world(daemon);
  world.env.set("BROWSER", world.recorder().string());
  const auto start = Clock::now();
  // The discovery file appears 600 ms into the verb's wait.
  std::thread writer([&] {
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(tosk_platform::discovery::write_discovery(4567, "tok"));
  });
  auto got = dispatch::dispatch(grammar::Commands(grammar::Web{}), ctx::Format::human);
  const auto done = Clock::now();
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  // The verb returned only after the file appeared.
  EXPECT_GE(done - start, 600ms);
  const std::string text = present_text(std::move(*got), ctx::Format::human);
  EXPECT_EQ(text, "cockpit: http://127.0.0.1:4567/\nopening in your browser\xE2\x80\xA6\n");
  EXPECT_EQ(text.find("tok"), std::string::npos) << "the cockpit token is never shown";
  // The recorder got one argument: the address, without the token.
  EXPECT_EQ(world.opened(), "1\nhttp://127.0.0.1:4567/\n");
  daemon.join();
  // The daemon connection stays open for the whole wait.
  EXPECT_GE(held.closed(), start + 600ms) << "the connection is held while the verb waits";
}

TEST(Web, NoBrowserLeavesTheAddressToTheUser) {
  fake::FakeDaemon daemon(fake::FakeDaemon::steps({fake::hello_ok()}));
  World world(daemon);
  // A BROWSER that does not exist makes the verb print the address and a hint, and it still
  // succeeds.
  world.env.set("BROWSER", (world.bin() / "no-such-browser").string());
  ASSERT_TRUE(tosk_platform::discovery::write_discovery(4567, "tok"));
  auto got = dispatch::dispatch(grammar::Commands(grammar::Web{}), ctx::Format::human);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, report::lines_report({"cockpit: http://127.0.0.1:4567/", "open that address in your browser"}));
}

TEST(Web, NoCockpitFailsAfterFiveSecondsNamingTheFile) {
  HeldConnection held;
  fake::FakeDaemon daemon(held.script());
  World world(daemon);
  const auto start = Clock::now();
  auto got = dispatch::dispatch(grammar::Commands(grammar::Web{}), ctx::Format::human);
  const auto done = Clock::now();
  ASSERT_FALSE(got);
  // With no discovery file, the verb gives up after five seconds, naming http.json in TOSK_HOME,
  // with exit code 1.
  EXPECT_GE(done - start, 5s);
  EXPECT_EQ(got.error().message(),
            "the daemon has no web cockpit at " + (world.home() / "http.json").string() +
                " \xE2\x80\x94 it may predate `tosk web` (try `tosk shutdown` then `tosk web`), or the cockpit is "
                "disabled (TOSK_HTTP_PORT=0) or its port was taken");
  EXPECT_EQ(exit::code_for(got.error()), 1u);
  daemon.join();
  EXPECT_GE(held.closed(), start + 5s);
}

// A daemon whose cockpit could not listen says so in http.json: the verb
// answers at once with the port and how to choose another, opening nothing.
TEST(Web, ACockpitThatCouldNotListenIsNamedAtOnceWithTheWayOut) {
  struct Case {
    tosk_platform::discovery::BindFailure failed;
    std::string message;
  };
  // BindFailure holds the port, whether it was in use and the system reason. The suggested port is
  // the failed one plus one (7737 to 7738, 80 to 81), and the in-use flag picks the taken wording
  // over the quoted reason.
  const Case cases[] = {
      {{7737, true, "Address already in use"},
       "the daemon has no web cockpit: its port 7737 was taken by another program (another user's tosk daemon, "
       "perhaps) \xE2\x80\x94 choose another port with TOSK_HTTP_PORT: `tosk shutdown`, then `TOSK_HTTP_PORT=7738 "
       "tosk web` (keep TOSK_HTTP_PORT set wherever the daemon starts)"},
      {{80, false, "Permission denied"},
       "the daemon has no web cockpit: it could not listen on port 80 (Permission denied) \xE2\x80\x94 choose "
       "another port with TOSK_HTTP_PORT: `tosk shutdown`, then `TOSK_HTTP_PORT=81 tosk web` (keep TOSK_HTTP_PORT "
       "set wherever the daemon starts)"},
  };
  for (const auto& c : cases) {
    HeldConnection held;
    fake::FakeDaemon daemon(held.script());
    World world(daemon);
    world.env.set("BROWSER", world.recorder().string());
    ASSERT_TRUE(tosk_platform::discovery::write_bind_failure(c.failed));
    const auto start = Clock::now();
    auto got = dispatch::dispatch(grammar::Commands(grammar::Web{}), ctx::Format::human);
    ASSERT_FALSE(got);
    // A recorded bind failure is answered before discovery_wait runs out.
    EXPECT_LT(Clock::now() - start, tosk_cli::web::discovery_wait) << "answered without waiting for a cockpit";
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(exit::code_for(got.error()), 1u);
    EXPECT_FALSE(fs::exists(world.dir.path() / "opened"));
    daemon.join();
  }
}

// No script: any connection would be recorded, and closed at once.
TEST(LocalVerbs, LoginWithoutAKeyAndCompletionsReachNoDaemon) {
  // With an empty script list, the daemon's recorded connections must stay empty.
  fake::FakeDaemon daemon(std::vector<fake::FakeDaemon::Script>{});
  World world(daemon);
  auto steps = dispatch::dispatch(grammar::Commands(grammar::Login{}), ctx::Format::human);
  ASSERT_TRUE(steps);
  // Login without a key prints seven lines of sign-in steps.
  ASSERT_EQ(std::get<report::Lines>(*steps).lines.size(), 7u);
  EXPECT_EQ(std::get<report::Lines>(*steps).lines.front(), "to sign this machine in:");

  using completions::Shell;
  for (Shell shell : {Shell::bash, Shell::elvish, Shell::fish, Shell::powershell, Shell::zsh}) {
    auto got = dispatch::dispatch(grammar::Commands(grammar::Completions{shell}), ctx::Format::human);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, report::Report(report::CompletionScript{shell}));
    const std::string human = present_text(*got, ctx::Format::human);
    EXPECT_NE(human.find("tosk"), std::string::npos);
    // Completion scripts render the same text in every format.
    EXPECT_EQ(present_text(*got, ctx::Format::json), human);
    EXPECT_EQ(present_text(*got, ctx::Format::binary), human);
  }
  daemon.stop();
  EXPECT_TRUE(daemon.connections().empty());
}

TEST(LocalVerbs, RunIsTheDaemonRoleHandedIn) {
  fake::FakeDaemon daemon(std::vector<fake::FakeDaemon::Script>{});
  World world(daemon);
  const std::optional<grammar::Commands> run(grammar::Run{});
  int runs = 0;
  // The role is a callable returning Status, and dispatch calls it exactly once for run.
  dispatch::Roles ok{[&] {
    ++runs;
    return tosk_protocol::Status{};
  }};
  auto done = dispatch::dispatch(run, ctx::Format::json, ok);
  ASSERT_TRUE(done);
  EXPECT_EQ(runs, 1);
  // Success renders ok true in JSON and nothing in human format.
  EXPECT_EQ(present_text(*done, ctx::Format::json), "{\"ok\":true}\n");
  EXPECT_EQ(present_text(*done, ctx::Format::human), "");

  // A failing role's message passes through unchanged.
  dispatch::Roles refused{[] { return tosk_protocol::Status(tosk_protocol::fail("io", "another tosk daemon")); }};
  auto failed = dispatch::dispatch(run, ctx::Format::human, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "another tosk daemon");

  // Without a role handed in, run fails with a fixed message.
  auto missing = dispatch::dispatch(run, ctx::Format::human);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "`tosk run` is not available yet");
  // Stopping the daemon and finding no connections shows that run never reached it.
  daemon.stop();
  EXPECT_TRUE(daemon.connections().empty());
}

}  // namespace
}  // namespace tosk_cli::local_verbs_tests
