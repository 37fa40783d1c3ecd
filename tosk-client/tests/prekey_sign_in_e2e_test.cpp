// Every sign-in leaves a prekey bundle at the relay, whatever became of the
// last one: the relay dropped it, the daemon was killed before it reached
// the relay, or the relay restarted and forgot it. Real daemons at the
// stand-in relay; whether the relay holds a bundle is read from the prekey
// grant of its whois answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "alice_and_bob.h"
#include "tosk_daemon/relay/prekey_vault.h"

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

// Killed before the relay had the first bundle: the restart publishes one.
TEST(PrekeySignIn, ADaemonKilledBeforeItsFirstBundleArrivedPublishesAfterTheRestart) {
  Dropped w;
  const std::size_t before = bundles_from(w.relay, "alice");
  w.alice->proc->signal(SIGKILL);
  ASSERT_TRUE(w.alice->proc->wait_exit(20s));
  w.alice->restart();
  ASSERT_TRUE(another_bundle(w.relay, "alice", before)) << w.alice->proc->err();
  EXPECT_TRUE(relay_grants(w.relay, *w.alice, "alice"));
}

// The one-time keys of every bundle `nick` handed the relay, in order.
std::vector<std::set<std::string>> bundle_keys(StandIn& relay, const std::string& nick) {
  std::vector<std::set<std::string>> out;
  for (const auto& e : relay.envelopes()) {
    if (!is_event(e, "envelope", "prekey_bundle", nick)) continue;
    std::set<std::string> keys;
    for (const auto& k : e["fields"]["one_time"]) keys.insert(k.get<std::string>());
    out.push_back(std::move(keys));
  }
  return out;
}

// A flaky link signs in again and again. The relay may have handed any key
// of the last bundle to a sender before the link dropped, so each sign-in
// offers fresh keys only, and the pool grows by one bundle each time.
TEST(PrekeySignIn, ADroppedLinksBundleOffersNoKeyOfTheLastOne) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(relay.prekeys_published("alice"));
  constexpr int drops = 3;
  for (int drop = 0; drop < drops; ++drop) {
    const std::size_t before = bundles_from(relay, "alice");
    ASSERT_TRUE(relay.control("close"));
    ASSERT_TRUE(another_bundle(relay, "alice", before)) << drop << alice.proc->err();
  }
  const auto bundles = bundle_keys(relay, "alice");
  ASSERT_EQ(bundles.size(), std::size_t{drops + 1});
  for (std::size_t b = 0; b < bundles.size(); ++b) {
    EXPECT_EQ(bundles[b].size(), tosk_daemon::prekeys::one_time_per_bundle) << b;
    for (std::size_t a = 0; a < b; ++a) {
      std::vector<std::string> shared;
      std::set_intersection(bundles[a].begin(), bundles[a].end(), bundles[b].begin(), bundles[b].end(),
                            std::back_inserter(shared));
      EXPECT_TRUE(shared.empty()) << "bundle " << b << " offers " << shared.size() << " keys of bundle " << a;
    }
  }
  auto pool = tosk_daemon::prekeys::read_one_time_pool(alice.world.home());
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->blocks.size(), bundles.size());
  EXPECT_EQ(pool->key_count(), bundles.size() * tosk_daemon::prekeys::one_time_per_bundle);
  EXPECT_TRUE(relay_grants(relay, alice, "alice"));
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

// Carol published one bundle and stopped; alice's messages wait for her at
// the relay, sealed to that bundle's one-time keys.
struct MailWaiting {
  static constexpr std::size_t count = 3;
  MailWaiting() : alice(relay.ws_url(), "alice"), carol(relay.ws_url(), "carol") {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    EXPECT_TRUE(carol.signed_in()) << carol.proc->err();
    EXPECT_TRUE(relay.prekeys_published("carol"));
    carol.stop();
    for (std::size_t i = 0; i < count; ++i) {
      auto sent = alice.dm("carol", text(i));
      EXPECT_TRUE(sent && sent->get_if<tosk_protocol::resp::SendMailboxed>()) << alice.proc->err();
    }
  }
  static std::string text(std::size_t i) { return "waiting " + std::to_string(i); }
  // Carol signs in at the other relay and stops, `times` times: each start
  // mints and publishes a bundle there, and files nothing of alice's.
  void sign_in_elsewhere(int times) {
    StandIn other;
    carol.env["TOSK_SERVER"] = other.ws_url();
    for (int i = 0; i < times; ++i) {
      const std::size_t before = bundles_from(other, "carol");
      carol.restart();
      EXPECT_TRUE(another_bundle(other, "carol", before)) << carol.proc->err();
      carol.stop();
    }
    carol.env["TOSK_SERVER"] = relay.ws_url();
  }
  // Polls carol's conversation with alice until `want` holds of it; on
  // failure `seen` names what it held last.
  bool carol_sees(const std::function<bool(const std::vector<tosk_protocol::InboxMessage>&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    seen.clear();
    while (std::chrono::steady_clock::now() < deadline) {
      auto cl = carol.try_client();
      if (cl) {
        tosk_protocol::cmd::InboxList list;
        list.convo = "@alice";
        auto r = cl->request_deadline(list, 10s);
        const auto* l = r ? r->get_if<tosk_protocol::resp::InboxList>() : nullptr;
        if (l != nullptr) {
          if (want(l->messages)) return true;
          seen.clear();
          for (const auto& m : l->messages) seen += m.text + "\n";
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  static std::size_t with_text(const std::vector<tosk_protocol::InboxMessage>& messages, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.text.find(part) != std::string::npos;
    }));
  }
  StandIn relay;
  Daemon alice;
  Daemon carol;
  std::string seen;
};

// However many bundles carol minted elsewhere meanwhile, the keys the
// waiting messages were sealed to are still hers: every one opens, is
// filed once and leaves the relay.
TEST(PrekeySignIn, MailSealedToAnOlderBundleOpensAfterSignInsElsewhere) {
  MailWaiting w;
  w.sign_in_elsewhere(2);
  w.carol.restart();
  EXPECT_TRUE(w.carol_sees([](const auto& messages) {
    for (std::size_t i = 0; i < MailWaiting::count; ++i) {
      if (MailWaiting::with_text(messages, MailWaiting::text(i)) != 1) return false;
    }
    return true;
  })) << w.seen << w.carol.proc->err();
  std::size_t acks = 0;
  EXPECT_TRUE(w.relay.wait_event(
      [&](const Json& j) { return (acks += is_event(j, "envelope", "mailbox_ack", "carol")) == MailWaiting::count; },
      30s));
}

// A message whose one-time key is gone for good (here its file was lost)
// cannot be opened: carol finds that said in her conversation with alice,
// the first one named and the rest in one line that says they are counted,
// however often the relay offers them again.
TEST(PrekeySignIn, MailThatCannotBeOpenedLeavesANoticeInTheSendersConversation) {
  MailWaiting w;
  ASSERT_TRUE(std::filesystem::remove(w.carol.world.home() / "one-time-prekeys.dat"));
  const std::string notice = "could not be opened";
  w.carol.restart();
  EXPECT_TRUE(w.carol_sees([&](const auto& messages) { return MailWaiting::with_text(messages, notice) == 2; }))
      << w.seen << w.carol.proc->err();
  // Offered again at the next sign-in; a live message after them is filed
  // once they were handled. It is sealed to the bundle of that sign-in: the
  // relay may never have had the last one (carol stopped at once), and the
  // first one's keys went with the file.
  w.carol.stop();
  const std::size_t bundles = bundles_from(w.relay, "carol");
  w.carol.restart();
  ASSERT_TRUE(another_bundle(w.relay, "carol", bundles)) << w.carol.proc->err();
  auto after = w.alice.dm("carol", "after them");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(w.carol_sees([&](const auto& messages) {
    return MailWaiting::with_text(messages, "after them") == 1 && MailWaiting::with_text(messages, notice) == 2;
  })) << w.seen << tosk_protocol::to_json_text(*after) << w.carol.proc->err() << w.alice.proc->err();
  std::size_t acks = 0;
  for (const auto& e : w.relay.events()) acks += is_event(e, "envelope", "mailbox_ack", "carol");
  EXPECT_EQ(acks, 0u) << "the relay keeps what did not open";
}

}  // namespace
}  // namespace tosk_test::prekey_sign_in_e2e
