// Bob's disk fills while his tunnel with alice is up. What he could not
// store is never called delivered: alice keeps each message on disk and sends
// it by the relay, as for a peer that went away, and once bob has room again
// each is in his inbox exactly once. Sends only inside the NAT rig.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alice_and_bob.h"
#include "full_disk.h"

namespace tosk_test::tunnel_filing {
namespace {

using namespace std::chrono_literals;
namespace resp = tosk_protocol::resp;
using Clock = std::chrono::steady_clock;

// The sealed copies alice handed the relay for bob.
std::size_t relayed_by_alice(StandIn& relay) {
  std::size_t n = 0;
  for (const auto& e : relay.events()) n += is_event(e, "envelope", "relay_dm_to_device", "alice");
  return n;
}

TEST(TunnelFiling, WhatBobCouldNotStoreIsNotDeliveredAndArrivesOnceThereIsRoom) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  tosk_config::testing::SmallTmpfs disk(w.bob.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  // Bob's inbox on the small disk; nothing is in it yet.
  inbox_on(w.bob, disk);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(disk.fill());
  // The relay takes nothing for now: what alice relays stays on her disk.
  ASSERT_TRUE(w.relay.control("ignore relay_dm_to_device"));
  const std::size_t relayed_before = relayed_by_alice(w.relay);
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);
  std::vector<std::string> texts;
  std::size_t delivered = 0;
  for (int i = 0; i < 8; ++i) {
    // Longer than a page: no room left in the inbox log's last one takes it.
    texts.push_back("while bob's disk is full " + std::to_string(i) + " " + std::string(5000, '.'));
    const auto r = send_result(w.alice.dm("bob", texts.back()));
    ASSERT_TRUE(r) << i;
    if (!r->queued) ++delivered;
  }
  EXPECT_EQ(delivered, 0u) << "told delivered, never stored";
  ASSERT_TRUE(bob_sees.notice("could not be saved")) << w.bob.proc->err();

  // Each goes by the relay once its acknowledgement is overdue, and stays on
  // alice's disk while the relay has not taken it.
  const auto deadline = Clock::now() + 60s;
  while (relayed_by_alice(w.relay) < relayed_before + texts.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(relayed_by_alice(w.relay), relayed_before + texts.size()) << w.alice.proc->err();
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), texts.size());
  EXPECT_FALSE(alice_sees.until([](const WireEvent& e) { return e.is<WireEvent::DeliveryConfirmed>(); }, 1s))
      << "no delivery confirmed for what bob did not keep";

  // Room again, and a relay that takes them: alice's next start sends what
  // is on her disk, and bob keeps each once.
  disk.make_room();
  ASSERT_TRUE(w.relay.control("unignore relay_dm_to_device"));
  w.alice.stop();
  w.alice.restart();
  const auto kept_by = Clock::now() + 60s;
  while (!outgoing_files(w.alice.world.home()).empty() && Clock::now() < kept_by) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(outgoing_files(w.alice.world.home()).empty()) << w.alice.proc->err();
  while (!inbox_holds_all(w.bob, texts) && Clock::now() < kept_by) std::this_thread::sleep_for(200ms);
  w.stop_bob();
  for (const auto& t : texts) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t.substr(0, 28);
}

}  // namespace
}  // namespace tosk_test::tunnel_filing
