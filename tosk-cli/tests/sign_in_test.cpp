// Sign-in with an already redeemed login and `tosk logout`, in-process
// against the shared fake daemon: what reaches the socket, how the relay's
// verdict arrives (before or after the daemon's answer, stale or fresh),
// and every way the wait ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tosk_cli/exit.h"
#include "tosk_cli/report/present.h"
#include "tosk_cli/sign_in.h"
#include "tosk_cli/sign_out.h"
#include "tosk_config/credentials.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_cli::sign_in_tests {
namespace {

namespace fs = std::filesystem;
namespace resp = tosk_protocol::resp;
namespace fake = tosk_ipc::testing;
using namespace std::chrono_literals;
using tosk_ipc::IpcFrame;
using tosk_protocol::CmdResponse;
using tosk_protocol::wire::WireEvent;

// An Auth event carrying the relay's verdict and, optionally, its error text.
IpcFrame auth(bool ok, std::optional<std::string> error = std::nullopt) {
  tosk_protocol::wire::payloads::AuthStatusData data{ok, std::move(error)};
  return IpcFrame{IpcFrame::Event{WireEvent(WireEvent::Auth{std::move(data)})}};
}
// A System event unrelated to sign-in. It sits among the verdicts to show that such events are
// passed over.
IpcFrame notice() {
  return IpcFrame{IpcFrame::Event{WireEvent(WireEvent::System{{"info", "relay link up"}})}};
}

fake::Step login_answer(std::vector<IpcFrame> before = {}) {
  // The daemon's login answer, sent without delay, with the `before` frames pushed ahead of it.
  return fake::Answer{CmdResponse{resp::Login{true, "n"}}, 0ms, std::move(before)};
}

// The daemon's side up to the `login` request.
std::vector<fake::Step> script(fake::Step login, std::vector<fake::Step> after = {}) {
  std::vector<fake::Step> steps{fake::hello_ok(), fake::hello_ok(), std::move(login)};
  for (auto& s : after) steps.push_back(std::move(s));
  return steps;
}

// A world whose socket is the fake daemon's and where nothing starts one.
struct FakeWorld {
  tosk_protocol::testing::TempDir dir{"tosk-sign-in"};
  fake::EnvScope env;
  explicit FakeWorld(const fake::FakeDaemon& daemon) {
    env.set("HOME", dir.path().string());
    env.set("TOSK_HOME", (dir.path() / "home").string());
    env.set("TOSK_SOCKET", daemon.path());
    // A failed connect refuses at once instead of starting a daemon.
    env.set("TOSK_NO_SPAWN", "1");
  }
  fs::path credentials() const { return dir.path() / "home" / "credentials.dat"; }
};

// The first field is the name shown and sent, the second is shown in brackets, and the third is
// the token sent with login.
const tosk_platform::signin::Redeemed redeemed{"n", "identity", "T"};

struct Case {
  std::string name;
  std::vector<fake::Step> steps;
  std::string want;  // the line, or the error text
  bool ok;
  // The exit code expected for a failure; success rows leave it at 0.
  unsigned code = 0;
};

TEST(SignIn, VerdictTable) {
  const std::string timed_out = "timed out waiting for the relay to confirm the sign-in";
  // The verdict can come before or after the answer. A relay refusal with text fails with exit 1.
  // A failure without text never ends the wait, so that row runs to the timeout. A closed
  // connection fails with its own text, and a daemon refusal of login exits 5 with a "login:"
  // prefix.
  Case cases[] = {
      {"auth before the answer", script(login_answer({auth(true)})), "\xE2\x9C\x93 signed in as n (identity)", true},
      {"auth after the answer", script(login_answer(), {fake::Push{{notice(), auth(false), auth(true)}}}),
       "\xE2\x9C\x93 signed in as n (identity)", true},
      {"refused by the relay", script(login_answer(), {fake::Push{{auth(false, "bad")}}}),
       "signing in as n failed: bad", false, 1},
      {"no verdict", script(login_answer(), {fake::Push{{auth(false)}}}), timed_out, false, 1},
      {"daemon goes away", script(login_answer(), {fake::CloseNow{}}),
       "signing in as n failed: daemon closed connection before auth resolved", false, 1},
      {"login refused", script(fake::refuse("policy_denied", "x")), "login: policy_denied: x", false, 5},
      // The daemon resets the state before it answers: a failure before that
      // reset is about an earlier sign-in, and so is a success.
      {"stale failure", script(login_answer({auth(false), auth(false, "not signed in"), auth(false)}),
                               {fake::Push{{auth(true)}}}),
       "\xE2\x9C\x93 signed in as n (identity)", true},
      {"stale success", script(login_answer({auth(true), auth(false)}), {fake::Push{{auth(false, "bad")}}}),
       "signing in as n failed: bad", false, 1},
      {"fresh failure before the answer", script(login_answer({auth(false), auth(false, "bad"), auth(true)})),
       "signing in as n failed: bad", false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeDaemon daemon(fake::FakeDaemon::steps(std::move(c.steps)));
    FakeWorld world(daemon);
    const auto start = std::chrono::steady_clock::now();
    auto got = login::sign_in_redeemed(redeemed, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, report::lines_report({c.want}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(exit::code_for(got.error()), c.code);
    }
    // Only the timeout row checks that the full 300 ms passed.
    if (c.want == timed_out) {
      EXPECT_GE(took, 300ms);
    }
    daemon.join();
    const auto seen = daemon.seen();
    // Every row, failing ones included, sends exactly hello, subscribe and then login with the
    // name and token.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].cmd.name(), "hello");
    EXPECT_EQ(seen[1].cmd.name(), "subscribe");
    EXPECT_EQ(seen[2].cmd, tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Login{"n", "T"}));
  }
}

TEST(SignIn, RelayTextsAreEscapedAndEveryFormatShowsTheLine) {
  struct Row {
    tosk_platform::signin::Redeemed r;
    std::string line;
  };
  Row rows[] = {
      {{"n", "bot", "T"}, "\xE2\x9C\x93 signed in as n (bot)"},
      {{"n\x1b[2J", "id\x1b]0;x\a", "T"}, "\xE2\x9C\x93 signed in as n\\x1b[2J (id\\x1b]0;x\\x07)"},
  };
  for (const auto& row : rows) {
    fake::FakeDaemon daemon(fake::FakeDaemon::steps(script(login_answer({auth(true)}))));
    FakeWorld world(daemon);
    auto got = login::sign_in_redeemed(row.r, 5s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, report::lines_report({row.line}));
  }

  const auto line = report::lines_report({"\xE2\x9C\x93 signed in as n (identity)"});
  // Human and binary print the bare line. JSON wraps it in "lines" and adds "ok":true.
  const std::pair<ctx::Format, std::string> shown[] = {
      {ctx::Format::human, "\xE2\x9C\x93 signed in as n (identity)\n"},
      {ctx::Format::binary, "\xE2\x9C\x93 signed in as n (identity)\n"},
      {ctx::Format::json, "{\"lines\":[\"\xE2\x9C\x93 signed in as n (identity)\"],\"ok\":true}\n"},
  };
  for (const auto& [format, want] : shown) {
    std::ostringstream out;
    ASSERT_TRUE(report::present(line, format, out));
    EXPECT_EQ(out.str(), want);
  }
}

TEST(SignIn, NoDaemonIsAConnectError) {
  tosk_protocol::testing::TempDir dir{"tosk-sign-in"};
  fake::EnvScope env;
  env.set("TOSK_SOCKET", (dir.path() / "none.sock").string());
  env.set("TOSK_NO_SPAWN", "1");
  auto got = login::sign_in_redeemed(redeemed, 300ms);
  ASSERT_FALSE(got);
  // The spawn refusal text, prefixed with "connect to tosk daemon: ".
  EXPECT_EQ(got.error().message(), "connect to tosk daemon: no tosk daemon running at " +
                                       (dir.path() / "none.sock").string() + " (TOSK_NO_SPAWN set; not auto-spawning)");
}

TEST(Logout, RemovesTheStoredLoginOnlyOnceTheDaemonAnswered) {
  struct Row {
    fake::Step step;
    bool ok;
    std::string want;
  };
  Row rows[] = {
      {fake::refuse("policy_denied", "x"), false, "logout: policy_denied: x"},
      {fake::answer(CmdResponse{resp::Logout{true}}), true, "signed out"},
  };
  for (auto& row : rows) {
    fake::FakeDaemon daemon(fake::FakeDaemon::hello_then(std::move(row.step)));
    FakeWorld world(daemon);
    // Credentials are saved before each run, so the file's presence afterwards shows whether
    // logout removed it.
    ASSERT_TRUE(tosk_config::credentials::save("n", "T"));
    ASSERT_TRUE(fs::exists(world.credentials()));
    auto got = login::logout();
    daemon.join();
    // Unlike sign-in, logout sends no subscribe, only hello and logout.
    EXPECT_EQ(daemon.log(), (std::vector<std::string>{"r1 hello", "r2 logout"}));
    if (row.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, report::lines_report({row.want}));
      EXPECT_FALSE(fs::exists(world.credentials()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.want);
      // A daemon refusal exits 5 and leaves the stored login in place.
      EXPECT_EQ(exit::code_for(got.error()), 5u);
      EXPECT_TRUE(fs::exists(world.credentials()));
    }
  }
}

}  // namespace
}  // namespace tosk_cli::sign_in_tests
