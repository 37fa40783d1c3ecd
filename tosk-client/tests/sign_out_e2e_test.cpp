// Signing out at the stand-in relay: the relay stops knowing the link as the
// old user, and what is sent while signed out fails at once instead of
// being reported as sent.
#include <gtest/gtest.h>

#include <thread>

#include "relay_daemon.h"
#include "standin_process.h"

namespace tosk_test::sign_out_e2e {
namespace {

using namespace std::chrono_literals;

// Polls bob's view of alice at the relay until it says `online`.
bool alice_seen_as(Daemon& bob, bool online) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto w = bob.whois("alice", 5s);
    if (w && w->online == online) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(SignOut, TheRelayForgetsTheUserAndSendsFailAtOnce) {
  StandIn relay;
  Daemon bob{relay.ws_url(), "bob"};
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  // Alice signs in the way a user does, not through the agent's variable,
  // so that signing out leaves her nothing to sign in with.
  Daemon alice{relay.ws_url(), "alice"};
  alice.stop();
  alice.env.erase("TOSK_RELAY_TOKEN");
  alice.start();
  {
    auto cl = alice.client();
    auto login = cl.request_deadline(tosk_protocol::cmd::Login{"alice", "tok-alice"}, 10s);
    ASSERT_TRUE(login) << login.error().message();
  }
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(alice_seen_as(bob, true));

  auto out = run_tosk(alice.env, {"logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_TRUE(alice_seen_as(bob, false)) << "the relay still has alice's link signed in";

  const auto started = std::chrono::steady_clock::now();
  out = run_tosk(alice.env, {"dm", "bob", "after logout"});
  EXPECT_EQ(out.code, 8) << out.out << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Error: auth_required: not signed in — run `tosk login`\n");
  // Refused before any relay round trip, not after a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto status = alice.status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->authenticated);
}

}  // namespace
}  // namespace tosk_test::sign_out_e2e
