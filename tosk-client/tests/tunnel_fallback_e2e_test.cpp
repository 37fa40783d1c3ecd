// Direct messages to peers a tunnel cannot reach, and tunnels that another
// peer's relaying must not hold up, with real daemons in the NAT rig: bob's
// daemon without UDP, behind a firewall that drops UDP, or with no route
// but the one to the relay, or alice behind a firewall that drops UDP (her
// STUN servers never answer); every message reaches him through the relay
// within seconds, the ones after the first at once. Then a relay alice
// cannot reach while carol's daemon is gone: alice and bob still answer
// each other over their tunnel at once. And with relaying off, what a
// stalled peer did not acknowledge waits for the next tunnel. Sends only
// inside the NAT rig.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rig_pair.h"

namespace tosk_test::tunnel_fallback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string figures(const std::vector<double>& took) {
  std::string out;
  for (const double s : took) out += " " + std::to_string(s).substr(0, 5) + " s";
  return out;
}

enum class Shape { no_udp_sockets, udp_dropped, no_route, sender_udp_dropped };

std::string shape_name(const ::testing::TestParamInfo<Shape>& i) {
  switch (i.param) {
    case Shape::no_udp_sockets: return "no_udp_sockets";
    case Shape::udp_dropped: return "udp_dropped";
    case Shape::no_route: return "no_route";
    case Shape::sender_udp_dropped: return "sender_udp_dropped";
  }
  return "unknown";
}

class NoDirectPath : public ::testing::TestWithParam<Shape> {};

// Each message is sent once the one before reached bob and a second has
// passed. The first is in his inbox within 5 s of the send, however long
// alice's own STUN takes to give up: with no tunnel up 4 s after the send it
// goes through the relay, sealed already. The others take 1 s; that bound
// leaves room for a loaded machine (a tunnel's attempt used to hold each
// one for 16 to 26 s, and a silent STUN held the first for 6.7 s, then 5.1).
TEST_P(NoDirectPath, EveryDmArrivesThroughTheRelayWithinSeconds) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig, true, {}, true, GetParam() != Shape::no_udp_sockets);
  if (GetParam() == Shape::udp_dropped) drop_udp(rig, "hb");
  if (GetParam() == Shape::sender_udp_dropped) drop_udp(rig, "ha");
  if (GetParam() == Shape::no_route) {
    // Bob reaches the relay and nothing else: no STUN server, no address to
    // offer, nothing to dial.
    auto [rc, out] = run_shell("ip netns exec " + rig.ns("hb") + " sh -c 'ip route del default && ip route add " +
                               NatRig::relay_ip + "/32 via 198.51.100.1'");
    ASSERT_EQ(rc, 0) << out;
  }
  if (HasFatalFailure()) return;
  EventTap bob_sees(w.bob);
  std::vector<double> took;
  for (int i = 0; i < 4; ++i) {
    const std::string text = "without a direct path " + std::to_string(i);
    const auto at = Clock::now();
    const auto r = w.alice.dm("bob", text);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(bob_sees.dm(text, 40s)) << text << "\n" << w.alice.proc->err();
    took.push_back(seconds_since(at));
    std::this_thread::sleep_for(1s);
  }
  std::cerr << "in bob's inbox after:" << figures(took) << "\n";
  EXPECT_LT(took[0], 5.0) << figures(took);
  for (std::size_t i = 1; i < took.size(); ++i) EXPECT_LT(took[i], 3.0) << "message " << i << ":" << figures(took);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NoDirectPath,
                         ::testing::Values(Shape::no_udp_sockets, Shape::udp_dropped, Shape::no_route,
                                           Shape::sender_udp_dropped),
                         shape_name);

// Tunnels alice-bob and alice-carol are up; alice loses the relay, then
// carol's daemon dies and alice sends her three messages, whose relaying
// now waits on look-ups that time out. Meanwhile alice and bob exchange a
// message each way every second: each of alice's is answered delivered and
// each of bob's is filed by alice at once.
TEST(TunnelFallback, OnePeersRelayingHoldsUpNoOtherTunnel) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  Daemon carol(w.url, "carol", RigPair::env(), Placement{rig.ns("hb"), true});
  ASSERT_TRUE(carol.signed_in()) << carol.proc->err();
  RigPair::add_contact(w.alice, "carol", carol.peer_key_hex());
  RigPair::add_contact(carol, "alice", w.alice.peer_key_hex());
  EventTap bob_sees(w.bob);
  EventTap carol_sees(carol);
  for (auto [tap, nick] : {std::pair{&bob_sees, "bob"}, std::pair{&carol_sees, "carol"}}) {
    ASSERT_TRUE(w.alice.dm(nick, std::string("opening to ") + nick));
    ASSERT_TRUE(tap->dm(std::string("opening to ") + nick)) << w.alice.proc->err();
    const auto live = send_result(w.alice.dm(nick, std::string("live to ") + nick));
    ASSERT_TRUE(live && !live->queued) << nick << ": the tunnel is up\n" << w.alice.proc->err();
  }
  const std::string no_relay = "table inet tknorelay { chain out { type filter hook output priority -10; ip daddr " +
                               std::string(NatRig::relay_ip) + " tcp dport " + std::to_string(w.relay.port()) +
                               " drop; }; }";
  auto [rc, out] = run_shell("echo '" + no_relay + "' | ip netns exec " + rig.ns("ha") + " nft -f -");
  ASSERT_EQ(rc, 0) << out;
  carol.proc->signal(SIGKILL);
  ASSERT_TRUE(carol.proc->wait_exit(20s));
  for (int i = 0; i < 3; ++i) (void)w.alice.dm("carol", "to carol, gone " + std::to_string(i));

  EventTap alice_sees(w.alice);
  int queued = 0;
  std::vector<double> filed;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 15s; ++i) {
    const auto tick = Clock::now();
    const auto told = send_result(w.alice.dm("bob", "alice to bob " + std::to_string(i)));
    ASSERT_TRUE(told) << i;
    if (told->queued) ++queued;
    const std::string back = "bob to alice " + std::to_string(i);
    const auto at = Clock::now();
    ASSERT_TRUE(w.bob.dm("alice", back));
    ASSERT_TRUE(alice_sees.dm(back, 40s)) << back;
    filed.push_back(seconds_since(at));
    std::this_thread::sleep_until(tick + 1s);
  }
  std::cerr << queued << " of " << filed.size() << " alice→bob answered queued; bob→alice filed after:"
            << figures(filed) << "\n";
  EXPECT_LE(queued, 1) << "alice→bob is answered delivered while carol's messages wait on the relay";
  for (std::size_t i = 0; i < filed.size(); ++i) {
    EXPECT_LT(filed[i], 3.0) << "bob→alice " << i << ":" << figures(filed);
  }
}

// Relaying off, bob stalls (his UDP is dropped) right after the tunnel came
// up: alice's messages are not acknowledged, and she is told they may not
// have arrived, never that they were not delivered; they stay on disk, and
// once bob is reachable again the next tunnel brings each to him once.
TEST(TunnelFallback, RelayingOffAStalledPeersMessagesWaitForTheNextTunnel) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(w.alice.dm("bob", "opening"));
  ASSERT_TRUE(bob_sees.dm("opening")) << w.alice.proc->err();
  const auto live = send_result(w.alice.dm("bob", "live"));
  ASSERT_TRUE(live && !live->queued) << "the tunnel is up\n" << w.alice.proc->err();
  {
    auto cl = w.alice.client();
    tosk_protocol::cmd::ConfigPatch off;
    off.dm_relay = false;
    ASSERT_TRUE(cl.request_deadline(tosk_protocol::cmd::PrefsSet{off}, 10s));
  }
  EventTap alice_sees(w.alice);
  drop_udp(rig, "hb");
  if (HasFatalFailure()) return;
  const std::vector<std::string> texts{"stalled 0", "stalled 1", "stalled 2"};
  for (const auto& t : texts) {
    const auto r = send_result(w.alice.dm("bob", t));
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(r->queued) << t;
  }
  // Past the acknowledgement limit and the tunnel's give-up.
  std::vector<std::string> said;
  (void)alice_sees.until(
      [&](const WireEvent& e) {
        if (const auto* s = e.get_if<WireEvent::System>()) said.push_back(s->value.code + ": " + s->value.msg);
        return false;
      },
      10s);
  std::string all;
  for (const auto& l : said) all += "\n  " + l;
  EXPECT_EQ(all.find("NOT"), std::string::npos) << all;
  EXPECT_EQ(all.find("dm_not_sent"), std::string::npos) << all;
  EXPECT_NE(all.find("not acknowledged — may not have arrived"), std::string::npos) << all;
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), texts.size()) << "kept on disk" << all;

  // Bob is reachable again; alice's next send opens the next tunnel (itself
  // refused: relaying is off and no tunnel is up yet).
  auto [rc, out] = run_shell("ip netns exec " + rig.ns("hb") + " nft delete table inet tkdrop");
  ASSERT_EQ(rc, 0) << out;
  (void)w.alice.dm("bob", "knock");
  const auto deadline = Clock::now() + 40s;
  while (!outgoing_files(w.alice.world.home()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(outgoing_files(w.alice.world.home()).empty()) << "each acknowledged\n" << w.alice.proc->err();
  w.stop_bob();
  for (const auto& t : texts) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t;
}

// Bob's daemon has no UDP, so every message of alice's goes through the
// relay, the first after its tunnel attempt failed. Once bob's daemon has
// acknowledged one, his device is known to acknowledge: each later message
// is answered kept, and one the relay pushes live into his frozen daemon,
// killed then, reaches him when he is back.
TEST(TunnelFallback, APeerWithoutUdpIsKnownToAcknowledgeFromItsFirstAnswer) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig, true, {}, true, false);
  EventTap alice_sees(w.alice);
  const auto confirmed = [&] {
    return bool(alice_sees.until([](const WireEvent& e) { return e.is<WireEvent::DeliveryConfirmed>(); }, 40s));
  };
  ASSERT_TRUE(w.alice.dm("bob", "first, after the attempt"));
  ASSERT_TRUE(confirmed()) << w.alice.proc->err();
  for (int i = 0; i < 3; ++i) {
    const auto r = w.alice.dm("bob", "relayed " + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    const auto* relayed = r->get_if<tosk_protocol::resp::SendRelayed>();
    ASSERT_NE(relayed, nullptr) << i;
    EXPECT_TRUE(relayed->kept) << "message " << i << " after bob acknowledged one\n" << w.alice.proc->err();
    ASSERT_TRUE(confirmed()) << i;
  }
  w.bob.proc->signal(SIGSTOP);
  const std::vector<std::string> texts{"into the frozen daemon 0", "into the frozen daemon 1"};
  for (const auto& t : texts) {
    const auto r = w.alice.dm("bob", t);
    ASSERT_TRUE(r) << r.error().message();
    const auto* relayed = r->get_if<tosk_protocol::resp::SendRelayed>();
    ASSERT_NE(relayed, nullptr) << "pushed live: the frozen daemon's link stays open";
    EXPECT_TRUE(relayed->kept) << t;
  }
  w.bob.proc->signal(SIGKILL);
  ASSERT_TRUE(w.bob.proc->wait_exit(20s));
  w.bob.restart();
  EXPECT_TRUE(wait_until([&] { return outgoing_files(w.alice.world.home()).empty(); }, 60s))
      << "alice keeps what bob has not acknowledged\n" << w.alice.proc->err();
  w.stop_bob();
  for (const auto& t : texts) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t;
}

}  // namespace
}  // namespace tosk_test::tunnel_fallback
