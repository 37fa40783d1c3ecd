// `run_with_key` in-process against the stand-in relay's redeem route over
// https and the shared fake daemon: a refused key reaches no daemon, a
// redeemed one becomes the `login` the daemon is handed.
#include <gtest/gtest.h>

#include "https_relay.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/sign_in.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"

namespace tosk_test::sign_in_relay {
namespace {

using namespace std::chrono_literals;
namespace fake = tosk_ipc::testing;
namespace resp = tosk_protocol::resp;
using tosk_ipc::IpcFrame;
using tosk_protocol::wire::WireEvent;

const std::string key = "tosk_" + std::string(64, 'e');

// The process environment the sign-in reads: the relay's world and the
// fake daemon's socket, with starting a daemon forbidden.
struct Scope {
  fake::EnvScope env;
  Scope(const HttpsRelay& r, const fake::FakeDaemon& daemon) {
    env.set("HOME", r.world.root().string());
    env.set("TOSK_HOME", r.world.home().string());
    env.set("TOSK_SERVER", r.relay.wss_url());
    env.set("TOSK_SOCKET", daemon.path());
    env.set("TOSK_NO_SPAWN", "1");
  }
};

TEST(RunWithKey, ARefusedKeyReachesNoDaemon) {
  HttpsRelay r;
  fake::FakeDaemon daemon(std::vector<fake::FakeDaemon::Script>{});
  Scope scope(r, daemon);
  ASSERT_TRUE(r.relay.control(R"(answer POST /auth/signin/redeem 400 {"error":"x"})"));
  auto got = tosk_cli::login::run_with_key(tosk_protocol::crypto::SecretText(key), 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "x");
  EXPECT_EQ(tosk_cli::exit::code_for(got.error()), 1u);
  daemon.stop();
  EXPECT_TRUE(daemon.connections().empty());
}

TEST(RunWithKey, TheRedeemedLoginGoesToTheDaemon) {
  HttpsRelay r;
  const IpcFrame authenticated{IpcFrame::Event{WireEvent(WireEvent::Auth{{true, std::nullopt}})}};
  fake::FakeDaemon daemon(fake::FakeDaemon::steps(
      {fake::hello_ok(), fake::hello_ok(),
       fake::Answer{tosk_protocol::CmdResponse{resp::Login{true, "n"}}, 0ms, {}}, fake::Push{{authenticated}}}));
  Scope scope(r, daemon);
  ASSERT_TRUE(r.relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"n","class":"bot","token":"tok-n"})"));
  auto got = tosk_cli::login::run_with_key(tosk_protocol::crypto::SecretText(key), 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tosk_cli::report::lines_report({"\xE2\x9C\x93 signed in as n (bot)"}));
  daemon.join();
  const auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].cmd, tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Login{"n", "tok-n"}));
  auto req = r.request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["path"], "/auth/signin/redeem");
  EXPECT_NE((*req)["body"].get<std::string>().find(key), std::string::npos);
}

}  // namespace
}  // namespace tosk_test::sign_in_relay
