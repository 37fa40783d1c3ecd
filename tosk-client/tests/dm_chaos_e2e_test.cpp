// Alice streams direct messages to bob while the test kills one daemon or
// the other (SIGKILL) at moments it does not pick and starts it again:
// through the stand-in relay alone, and inside the NAT rig, where the
// daemons open tunnels to each other. Both daemons start fresh and learn of
// each other only by talking. Whatever alice was told is delivered, sent,
// or on its way, reaches bob exactly once, also a live relay push into
// bob's death; what she was told went once, before she knew that bob's
// device acknowledges, may be lost but never doubled; once she knows, which
// she must learn from bob's acknowledgements, nothing goes once; what she
// was told is not sent never arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "alice_and_bob.h"
#include "rig_pair.h"
#include "tosk_config/files.h"
#include "tosk_daemon/relay/dm_spool.h"
#include "tosk_daemon/state/acking_devices.h"

namespace tosk_test::dm_chaos {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;

// Codes with which the daemon says a message was not sent; any other error
// is the connection lost with the daemon, which leaves it undecided.
bool says_not_sent(const std::string& code) {
  static const std::set<std::string> codes{"peer_offline", "no_peer_key",   "p2p_unreachable", "prekey_grant_rejected",
                                           "mailbox_full", "unknown_device", "not_found",       "relay_failed"};
  return codes.contains(code);
}

struct Ledger {
  std::mutex mu;
  std::vector<std::string> sent, not_sent, undecided;
  std::map<std::string, std::string> told;  // the answer's kind
  std::set<std::string> after_learning;     // sent once alice knew bob's device acknowledges
  std::size_t delivered = 0;                // acknowledged by bob over a tunnel
};

// Whether alice's daemon has learnt that bob's device acknowledges relayed
// messages, as the file it keeps them in says. It keeps a device in memory
// before the file, so what the file says held for any send begun after.
bool knows_acknowledging(Daemon& alice, const tosk_protocol::PeerKey& bob_device) {
  auto bytes = tosk_config::storage::read_file(alice.world.home() / "acking-devices.dat");
  auto keys = bytes ? tosk_daemon::state::AckingDevices::decode(*bytes) : std::nullopt;
  return keys && std::find(keys->begin(), keys->end(), bob_device) != keys->end();
}

// The answer's kind: "delivered" and "queued" are a tunnel's, the others
// the relay's.
std::string kind_of(const tosk_protocol::CmdResponse& r) {
  namespace resp = tosk_protocol::resp;
  if (const auto* s = r.get_if<resp::SendResult>()) return s->queued ? "queued" : "delivered";
  if (const auto* s = r.get_if<resp::SendRelayed>()) return s->kept ? "relayed" : "relayed once";
  if (r.is<resp::SendMailboxed>()) return "mailboxed";
  return "unconfirmed";
}

// Sends "chaos N" for N = 0, 1, … one at a time until `stop`, through a
// fresh connection each, noting what alice answered and whether she knew
// that bob's device acknowledges before each send.
void stream_dms(Daemon& alice, const tosk_protocol::PeerKey& bob_device, std::atomic<bool>& stop, Ledger& out) {
  bool learnt = false;
  for (int i = 0; !stop;) {
    auto cl = alice.try_client();
    if (!cl) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const std::string text = "chaos " + std::to_string(i++);
    learnt = learnt || knows_acknowledging(alice, bob_device);
    auto r = cl->request_deadline(c::Send{text, c::Target::peer("bob")}, 30s);
    std::lock_guard lock(out.mu);
    if (learnt) out.after_learning.insert(text);
    if (r) {
      out.sent.push_back(text);
      out.told[text] = kind_of(*r);
      if (out.told[text] == "delivered") ++out.delivered;
    } else if (says_not_sent(r.error().code())) {
      out.not_sent.push_back(text);
    } else {
      out.undecided.push_back(text);
    }
  }
}

// The texts still on their way, for a failure's message.
std::string outgoing_texts(Daemon& d) {
  std::string out;
  for (const auto& path : outgoing_files(d.world.home())) {
    auto bytes = tosk_config::storage::read_file(path);
    auto dm = bytes ? tosk_daemon::dm_spool::decode(*bytes) : std::nullopt;
    out += " \"" + (dm ? dm->text : path.filename().string()) + "\"";
  }
  return out;
}

std::size_t outgoing_count(Daemon& d) { return outgoing_files(d.world.home()).size(); }

// Eight kills, alternating alice and bob, at random moments of the stream;
// then everything on its way must leave alice, and bob keeps each message
// once.
void kill_while_streaming(Daemon& alice, Daemon& bob) {
  const unsigned seed = std::random_device{}();
  std::cerr << "chaos seed " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(200, 900);
  const auto bob_device = tosk_protocol::PeerKey::from_hex(bob.peer_key_hex());
  ASSERT_TRUE(bob_device);
  Ledger ledger;
  std::atomic<bool> stop{false};
  std::thread sender([&] { stream_dms(alice, *bob_device, stop, ledger); });

  constexpr int kills = 8;
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    Daemon& victim = k % 2 == 0 ? alice : bob;
    victim.proc->signal(SIGKILL);
    EXPECT_TRUE(victim.proc->wait_exit(20s));
    victim.restart();
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  sender.join();

  // Everything on its way has gone.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (outgoing_count(alice) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outgoing_count(alice), 0u) << "still on their way:" << outgoing_texts(alice) << "\n" << alice.proc->err();
  // Bob picks up what the relay held while he was down at his next start.
  bob.stop();
  bob.restart();
  std::this_thread::sleep_for(2s);
  bob.stop();

  std::map<std::string, int> kept;
  for (const auto& t : AliceAndBob::texts_of(AliceAndBob::inbox_of(bob, "bob"))) ++kept[t];
  std::lock_guard lock(ledger.mu);
  ASSERT_GT(ledger.sent.size(), 20u) << "a stream worth the name";
  // Bob's acknowledgements taught alice that his device acknowledges.
  ASSERT_FALSE(ledger.after_learning.empty()) << "alice never learnt that bob's device acknowledges";
  // Alice keeps every message until bob's daemon says it filed it, and
  // sends it again meanwhile: one pushed into bob's death, live by the relay
  // or over a tunnel, comes again once he is back.
  std::vector<std::string> lost, doubled, sent_anyway, once_after_learning;
  std::size_t once = 0, once_lost = 0, known = 0;
  for (const auto& t : ledger.sent) {
    const bool went_once = ledger.told[t] == "relayed once";
    once += went_once;
    known += ledger.after_learning.contains(t);
    if (went_once && ledger.after_learning.contains(t)) once_after_learning.push_back(t);
    if (kept[t] == 0 && went_once) {
      ++once_lost;
    } else if (kept[t] == 0) {
      lost.push_back(t);
    }
    if (kept[t] > 1) doubled.push_back(t);
  }
  for (const auto& t : ledger.undecided) {
    if (kept[t] > 1) doubled.push_back(t);
  }
  for (const auto& t : ledger.not_sent) {
    if (kept[t] > 0) sent_anyway.push_back(t);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << ledger.sent.size() << " lost, first: " << lost.front()
                            << " (answered " << ledger.told[lost.front()] << ")";
  EXPECT_TRUE(once_after_learning.empty()) << once_after_learning.size() << " went once after alice knew bob's "
                                           << "device acknowledges, first: " << once_after_learning.front();
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " kept twice, first: " << doubled.front();
  EXPECT_TRUE(sent_anyway.empty()) << sent_anyway.size() << " called not sent arrived, first: " << sent_anyway.front();
  std::cerr << "chaos: " << ledger.sent.size() << " sent (" << ledger.delivered << " delivered over a tunnel, " << once
            << " relayed once, " << once_lost << " of those lost, " << known
            << " once alice knew bob acknowledges), " << ledger.not_sent.size() << " not sent, "
            << ledger.undecided.size() << " undecided\n";
}

TEST(DmChaos, KilledSendersAndRecipientsLoseAndRepeatNothingReported) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  kill_while_streaming(w.alice, w.bob);
}

// The same with tunnels: both daemons in the rig behind cone routers, each
// a contact of the other, so most messages go peer to peer. They have
// talked over a tunnel before the stream starts.
TEST(DmChaos, OverTunnelsKilledSendersAndRecipientsLoseAndRepeatNothingReported) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;
  kill_while_streaming(w.alice, w.bob);
}

}  // namespace
}  // namespace tosk_test::dm_chaos
