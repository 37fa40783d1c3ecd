// Direct messages over a tunnel whose far end goes away: bob's daemon is
// killed, stopped, frozen, or loses its UDP while it stays signed in; his
// tunnel handshake fails; both daemons restart. The two daemons start fresh
// and learn of each other only by talking, as users' daemons do. Whatever
// alice was told is delivered or on its way reaches bob exactly once and
// leaves nothing in her outgoing folder. Sends only inside the NAT rig.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig_pair.h"

namespace tosk_test::tunnel_ack {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using Clock = std::chrono::steady_clock;

// The texts of every direct message in `d`'s inbox, asked of its daemon.
std::vector<std::string> inbox_texts(Daemon& d) {
  std::vector<std::string> out;
  auto cl = d.try_client();
  if (!cl) return out;
  std::uint64_t cursor = 0;
  for (;;) {
    auto r = cl->request_deadline(c::Recv{.cursor = cursor, .max = 1000}, 10s);
    if (!r) return out;
    const auto* batch = r->get_if<resp::Recv>();
    if (batch == nullptr) return out;
    for (const auto& m : batch->value.messages) out.push_back(m.text);
    if (!batch->value.more || batch->value.messages.empty()) return out;
    cursor = batch->value.cursor;
  }
}

// What alice was told of each message, by text.
struct Answers {
  std::vector<std::string> texts;
  std::map<std::string, std::string> told;  // "delivered", "queued", "relayed", … or "error <code>"

  void send(Daemon& alice, const std::string& text) {
    auto r = alice.dm("bob", text);
    texts.push_back(text);
    if (!r) {
      told[text] = "error " + r.error().code();
      return;
    }
    if (const auto* s = r->get_if<resp::SendResult>()) {
      told[text] = s->queued ? "queued" : "delivered";
    } else if (r->is<resp::SendRelayed>()) {
      told[text] = "relayed";
    } else if (r->is<resp::SendMailboxed>()) {
      told[text] = "mailboxed";
    } else {
      told[text] = "unconfirmed";
    }
  }
  std::string summary() const {
    std::string out;
    for (const auto& t : texts) out += "\n  " + t + ": " + told.at(t);
    return out;
  }
};

// Waits until alice has nothing left on its way, then until bob holds every
// text; stops bob and checks each text was kept exactly once. The lost and
// doubled texts go to the failure message.
void expect_each_kept_once(RigPair& w, const Answers& sent, std::chrono::seconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (!outgoing_files(w.alice.world.home()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(outgoing_files(w.alice.world.home()).empty()) << "left on its way in alice's outgoing folder";
  for (;;) {
    const auto held = inbox_texts(w.bob);
    const bool all = std::all_of(sent.texts.begin(), sent.texts.end(), [&](const std::string& t) {
      return std::find(held.begin(), held.end(), t) != held.end();
    });
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  w.stop_bob();
  std::vector<std::string> lost, doubled;
  for (const auto& t : sent.texts) {
    const auto n = w.bob_kept(t).size();
    if (n == 0) lost.push_back(t);
    if (n > 1) doubled.push_back(t);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << sent.texts.size() << " lost; alice was told:" << sent.summary()
                            << "\n"
                            << w.alice.proc->err();
  EXPECT_TRUE(doubled.empty()) << doubled.size() << " of " << sent.texts.size() << " kept twice, first: "
                               << doubled.front();
  std::cerr << "alice was told:" << sent.summary() << "\n";
}

enum class Gone { killed, stopped, frozen, udp_dropped };

std::string gone_name(const ::testing::TestParamInfo<Gone>& i) {
  switch (i.param) {
    case Gone::killed: return "killed";
    case Gone::stopped: return "stopped";
    case Gone::frozen: return "frozen";
    case Gone::udp_dropped: return "udp_dropped";
  }
  return "unknown";
}

class VanishedRecipient : public ::testing::TestWithParam<Gone> {};

// From half a second to half a minute after bob went, past the moment
// alice's tunnel gives up and past the sweeper's twenty seconds. A frozen
// daemon keeps its link to the relay open, so the relay pushes what it is
// given into it; then it is killed.
TEST_P(VanishedRecipient, EveryMessageArrivesOnce) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;

  const auto at = Clock::now();
  switch (GetParam()) {
    case Gone::killed: w.bob.proc->signal(SIGKILL); break;
    case Gone::stopped: w.bob.proc->signal(SIGTERM); break;
    case Gone::frozen: w.bob.proc->signal(SIGSTOP); break;
    case Gone::udp_dropped: drop_udp(rig, "hb"); break;
  }
  Answers sent;
  for (const auto after : {500ms, 1500ms, 4000ms, 10000ms, 30000ms}) {
    std::this_thread::sleep_until(at + after);
    sent.send(w.alice, "after " + std::to_string(after.count()) + " ms");
  }
  for (const auto& t : sent.texts) EXPECT_FALSE(sent.told[t].starts_with("error")) << t << ": " << sent.told[t];
  if (GetParam() == Gone::frozen) w.bob.proc->signal(SIGKILL);
  if (GetParam() != Gone::udp_dropped) {
    ASSERT_TRUE(w.bob.proc->wait_exit(20s));
    w.bob.restart();
  }
  expect_each_kept_once(w, sent);
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishedRecipient, ::testing::Values(Gone::killed, Gone::stopped, Gone::frozen, Gone::udp_dropped),
                         gone_name);

// Bob's UDP is dropped before any tunnel exists: his answer comes through
// the relay, alice dials, and the handshake gives up. Nothing sent while it
// ran is called delivered, and all of it goes through the relay: what was
// sent once the attempt had failed, straight away.
TEST(TunnelAck, MessagesSentDuringAFailingHandshakeArriveOnce) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  drop_udp(rig, "hb");
  if (HasFatalFailure()) return;
  Answers sent;
  const auto at = Clock::now();
  for (const auto after : {0ms, 500ms, 1000ms, 2000ms, 3000ms, 5000ms}) {
    std::this_thread::sleep_until(at + after);
    sent.send(w.alice, "during the handshake " + std::to_string(after.count()));
  }
  for (const auto& t : sent.texts) {
    EXPECT_TRUE(sent.told[t] == "queued" || sent.told[t] == "relayed") << t << ": " << sent.told[t];
  }
  EXPECT_EQ(sent.told[sent.texts.front()], "queued");
  expect_each_kept_once(w, sent);
}

// Bob's daemon is killed and started again, then alice's: her remembered
// endpoint of bob is stale. The next messages bring a tunnel up, and each
// arrives once.
TEST(TunnelAck, AfterBothDaemonsRestartTheNextHandshakeCompletes) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;
  for (Daemon* d : {&w.bob, &w.alice}) {
    d->proc->signal(SIGKILL);
    ASSERT_TRUE(d->proc->wait_exit(20s));
    d->restart();
  }
  EventTap bob_sees(w.bob);
  Answers sent;
  for (int i = 0; i < 4; ++i) {
    sent.send(w.alice, "after both restarts " + std::to_string(i));
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(bob_sees.dm("after both restarts 3")) << w.alice.proc->err();
  const auto over_tunnel = send_result(w.alice.dm("bob", "once the tunnel is up"));
  ASSERT_TRUE(over_tunnel);
  EXPECT_FALSE(over_tunnel->queued) << "delivered over the tunnel\n" << w.alice.proc->err();
  sent.texts.push_back("once the tunnel is up");
  sent.told["once the tunnel is up"] = "delivered";
  expect_each_kept_once(w, sent);
  const auto kept = w.bob_kept("once the tunnel is up");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].prov.transport, tosk_protocol::TransportKind::p2p);
}

}  // namespace
}  // namespace tosk_test::tunnel_ack
