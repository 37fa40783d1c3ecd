// Every sign-in leaves a prekey bundle at the relay, whatever became of the
// last one: the relay dropped it, the daemon was killed before it reached
// the relay, or the relay restarted and forgot it. Real daemons at the
// stand-in relay; whether the relay holds a bundle is read from the prekey
// grant of its whois answer.
#include <gtest/gtest.h>

#include <csignal>

#include "alice_and_bob.h"

namespace tosk_test::prekey_sign_in_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::size_t bundles_from(StandIn& relay, const std::string& nick) {
  std::size_t n = 0;
  for (const auto& e : relay.envelopes()) n += is_event(e, "envelope", "prekey_bundle", nick);
  return n;
}

// Waits until `nick` has handed the relay more than `before` bundles.
bool another_bundle(StandIn& relay, const std::string& nick, std::size_t before) {
  std::size_t n = 0;
  return bool(relay.wait_event(
      [&](const Json& j) {
        n += is_event(j, "envelope", "prekey_bundle", nick);
        return n > before;
      },
      60s));
}

// Whether the relay's answer to a whois of `nick` carries a prekey grant,
// which it can only make from a bundle it holds.
bool relay_grants(StandIn& relay, Daemon& asker, const std::string& nick) {
  if (!asker.whois(nick)) return false;
  std::optional<Json> last;
  for (const auto& e : relay.events()) {
    if (e.value("ev", "") == "sent" && e.value("kind", "") == "WhoisResult" && e["fields"].value("nick", "") == nick) {
      last = e;
    }
  }
  return last && (*last)["fields"].contains("prekey") && !(*last)["fields"]["prekey"].is_null();
}

// Alice signs in while the relay takes what she publishes, answers it and
// forgets it.
struct Dropped {
  Dropped() {
    EXPECT_TRUE(relay.control("drop-bundles on"));
    alice.emplace(relay.ws_url(), "alice");
    EXPECT_TRUE(alice->signed_in()) << alice->proc->err();
    EXPECT_TRUE(relay.prekeys_published("alice"));
    EXPECT_FALSE(relay_grants(relay, *alice, "alice")) << "the relay kept the bundle it was to drop";
    EXPECT_TRUE(relay.control("drop-bundles off"));
  }
  StandIn relay;
  std::optional<Daemon> alice;
};

TEST(PrekeySignIn, ARelayThatDroppedTheBundleGetsItAtTheNextSignIn) {
  Dropped w;
  const std::size_t before = bundles_from(w.relay, "alice");
  // The link ends; the daemon dials again and says hello once more.
  ASSERT_TRUE(w.relay.control("close"));
  ASSERT_TRUE(another_bundle(w.relay, "alice", before)) << w.alice->proc->err();
  EXPECT_TRUE(w.alice->signed_in()) << w.alice->proc->err();
  EXPECT_TRUE(relay_grants(w.relay, *w.alice, "alice"));
}

// Killed before the relay had the first bundle: the pool is on disk and
// full, so the restart has nothing to mint, yet it must publish.
TEST(PrekeySignIn, ADaemonKilledBeforeItsFirstBundleArrivedPublishesAfterTheRestart) {
  Dropped w;
  const std::size_t before = bundles_from(w.relay, "alice");
  w.alice->proc->signal(SIGKILL);
  ASSERT_TRUE(w.alice->proc->wait_exit(20s));
  w.alice->restart();
  ASSERT_TRUE(another_bundle(w.relay, "alice", before)) << w.alice->proc->err();
  EXPECT_TRUE(relay_grants(w.relay, *w.alice, "alice"));
}

TEST(PrekeySignIn, ARestartedRelayGetsTheBundleAgain) {
  std::optional<StandIn> relay(std::in_place);
  const std::string url = relay->ws_url();
  const std::string port = std::to_string(relay->port());
  Daemon alice(url, "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(relay->prekeys_published("alice"));

  // Same address, nothing remembered.
  relay.reset();
  relay.emplace(std::vector<std::string>{"--port", port});
  ASSERT_EQ(std::to_string(relay->port()), port);
  ASSERT_TRUE(another_bundle(*relay, "alice", 0)) << alice.proc->err();
  EXPECT_TRUE(alice.signed_in(30s)) << alice.proc->err();
  EXPECT_TRUE(relay_grants(*relay, alice, "alice"));
}

}  // namespace
}  // namespace tosk_test::prekey_sign_in_e2e
