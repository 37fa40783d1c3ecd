// Alice streams direct messages to bob through the stand-in relay while the
// test kills one daemon or the other (SIGKILL) at moments it does not pick
// and starts it again. Whatever alice was told is sent, or on its way,
// reaches bob exactly once (but for a live push into bob's death, which the
// relay cannot know of); what she was told is not sent never does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "alice_and_bob.h"
#include "tosk_config/files.h"
#include "tosk_daemon/relay/dm_spool.h"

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
  std::map<std::string, std::chrono::steady_clock::time_point> answered_at;
};

// Sends "chaos N" for N = 0, 1, … one at a time until `stop`, through a
// fresh connection each, noting what alice answered.
void stream_dms(Daemon& alice, std::atomic<bool>& stop, Ledger& out) {
  for (int i = 0; !stop;) {
    auto cl = alice.try_client();
    if (!cl) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const std::string text = "chaos " + std::to_string(i++);
    auto r = cl->request_deadline(c::Send{text, c::Target::peer("bob")}, 30s);
    std::lock_guard lock(out.mu);
    if (r) {
      out.sent.push_back(text);
      out.answered_at[text] = std::chrono::steady_clock::now();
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

TEST(DmChaos, KilledSendersAndRecipientsLoseAndRepeatNothingReported) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(200, 900);
  Ledger ledger;
  std::atomic<bool> stop{false};
  std::thread sender([&] { stream_dms(w.alice, stop, ledger); });

  constexpr int kills = 8;
  std::vector<std::chrono::steady_clock::time_point> bob_killed;
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    Daemon& victim = k % 2 == 0 ? w.alice : w.bob;
    if (&victim == &w.bob) bob_killed.push_back(std::chrono::steady_clock::now());
    victim.proc->signal(SIGKILL);
    EXPECT_TRUE(victim.proc->wait_exit(20s));
    victim.restart();
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  sender.join();

  // Everything on its way has gone.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (outgoing_count(w.alice) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outgoing_count(w.alice), 0u) << "still on their way:" << outgoing_texts(w.alice) << "\n"
                                         << w.alice.proc->err();
  // Bob picks up what the relay held while he was down at his next start.
  w.bob.stop();
  w.bob.restart();
  std::this_thread::sleep_for(2s);
  w.bob.stop();

  std::map<std::string, int> kept;
  for (const auto& t : w.bob_inbox_texts()) ++kept[t];
  std::lock_guard lock(ledger.mu);
  ASSERT_GT(ledger.sent.size(), 20u) << "a stream worth the name";
  // The relay hands a live message to the recipient's link and says so; no
  // receipt comes back. One it pushed to bob as he was killed is gone with
  // him, and only such a one may be missing.
  const auto at_bobs_kill = [&](const std::string& t) {
    const auto at = ledger.answered_at[t];
    return std::any_of(bob_killed.begin(), bob_killed.end(),
                       [&](auto k) { return k > at - 1s && k < at + 2s; });
  };
  std::vector<std::string> lost, lost_with_bob, doubled, sent_anyway;
  for (const auto& t : ledger.sent) {
    if (kept[t] == 0) (at_bobs_kill(t) ? lost_with_bob : lost).push_back(t);
    if (kept[t] > 1) doubled.push_back(t);
  }
  for (const auto& t : ledger.undecided) {
    if (kept[t] > 1) doubled.push_back(t);
  }
  for (const auto& t : ledger.not_sent) {
    if (kept[t] > 0) sent_anyway.push_back(t);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << ledger.sent.size() << " lost, first: " << lost.front();
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " kept twice, first: " << doubled.front();
  EXPECT_TRUE(sent_anyway.empty()) << sent_anyway.size() << " called not sent arrived, first: " << sent_anyway.front();
  std::cerr << "chaos: " << ledger.sent.size() << " sent, " << ledger.not_sent.size() << " not sent, "
            << ledger.undecided.size() << " undecided, " << kept.size() << " kept, " << lost_with_bob.size()
            << " pushed live to bob as he was killed\n";
}

}  // namespace
}  // namespace tosk_test::dm_chaos
