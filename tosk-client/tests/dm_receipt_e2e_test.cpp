// Bob's disk fills. Alice's direct messages reach his daemon, pushed live by
// the relay or carried by a tunnel, and he cannot store them: alice keeps
// each on disk and sends it again until bob's daemon says it filed it, so
// once bob has room each is in his inbox once and alice's outgoing folder
// empties. The relay really pushes every copy it is given. Copies go only
// to a device known to acknowledge relayed messages, so bob's has
// acknowledged one first: what is guaranteed is that nothing is lost to a
// device that has acknowledged a relayed message before. And alice's disk
// fills: her message still goes, once, and she is told so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alice_and_bob.h"
#include "file_text.h"
#include "full_disk.h"

namespace tosk_test::dm_receipt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tosk_config::testing::SmallTmpfs;

// Longer than a page: no room left in the inbox log's last one takes one.
std::vector<std::string> long_texts(const std::string& what, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(what + " " + std::to_string(i) + " " + std::string(5000, '.'));
  return out;
}

// How many of `texts` a (stopped) daemon's inbox keeps once, and the ones
// it keeps more than once.
struct Kept {
  std::size_t once = 0;
  std::size_t doubled = 0;
};
Kept kept_in(Daemon& d, const std::string& nick, const std::vector<std::string>& texts) {
  std::map<std::string, int> n;
  for (const auto& t : AliceAndBob::texts_of(AliceAndBob::inbox_of(d, nick))) ++n[t];
  Kept out;
  for (const auto& t : texts) {
    out.once += n[t] == 1;
    out.doubled += n[t] > 1;
  }
  return out;
}

// Alice's deliveries bob's daemon confirmed, read from her live events
// within `limit`.
std::size_t confirmed(EventTap& tap, std::size_t want, std::chrono::seconds limit) {
  std::size_t n = 0;
  (void)tap.until([&](const WireEvent& e) { return e.is<WireEvent::DeliveryConfirmed>() && ++n >= want; }, limit);
  return n;
}

// Relay only (no UDP anywhere): each message is pushed live into bob's
// daemon, which cannot store it.
TEST(DmReceipt, AFullDiskAtBobLosesNothingTheRelayPushedLive) {
  AliceAndBob w;
  SmallTmpfs disk(w.bob.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  inbox_on(w.bob, disk);
  ASSERT_TRUE(w.relay.prekeys_published("bob"));
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());

  ASSERT_TRUE(disk.fill());
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);
  const auto full_since = Clock::now();
  const auto texts = long_texts("relayed while bob's disk is full", 8);
  for (const auto& t : texts) {
    const auto r = w.alice.dm("bob", t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is<tosk_protocol::resp::SendRelayed>()) << "pushed live by the relay";
  }
  ASSERT_TRUE(bob_sees.notice("could not be saved")) << w.bob.proc->err();

  std::this_thread::sleep_until(full_since + 20s);
  disk.make_room();
  EXPECT_TRUE(within(60s, [&] { return inbox_holds_all(w.bob, texts); })) << w.alice.proc->err();
  EXPECT_TRUE(within(30s, [&] { return outgoing_files(w.alice.world.home()).empty(); }))
      << "alice keeps what bob has not acknowledged";
  EXPECT_EQ(confirmed(alice_sees, texts.size(), 10s), texts.size());
  // Alice sent each message more than once while bob's disk was full: bob
  // was told of each once, in every view of past events.
  for (const auto& words : {std::vector<std::string>{"events", "--no-follow"},
                            std::vector<std::string>{"-o", "json", "events", "--no-follow"}}) {
    const auto past = run_tosk(w.bob.env, words);
    EXPECT_EQ(past.code, 0) << past.err;
    EXPECT_EQ(count_of(past.out, "could not be saved"), texts.size()) << ::testing::PrintToString(words) << past.out;
  }

  // Both stop and start again: nothing is sent twice, nothing is missing.
  w.alice.stop();
  w.alice.restart();
  std::this_thread::sleep_for(2s);
  w.bob.stop();
  const Kept kept = kept_in(w.bob, "bob", texts);
  EXPECT_EQ(kept.once, texts.size());
  EXPECT_EQ(kept.doubled, 0u);
}

// Bob's disk is full before his daemon ever acknowledged a message of
// alice's: her daemon does not know it acknowledges, so each message goes
// once, and says so. Bob is told what is true: it may not come again, and
// whom to ask; it does not come again once he has room.
TEST(DmReceipt, AMessageThatWentOnceIntoAFullDiskIsToldAsSuch) {
  AliceAndBob w;
  SmallTmpfs disk(w.bob.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  inbox_on(w.bob, disk);
  ASSERT_TRUE(w.relay.prekeys_published("bob"));
  ASSERT_TRUE(disk.fill());
  EventTap bob_sees(w.bob);
  const auto texts = long_texts("to a device never seen acknowledging", 2);
  for (const auto& t : texts) {
    const auto r = run_tosk(w.alice.env, {"dm", "bob", t});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("relayed to @bob once — not kept"), std::string::npos) << r.out;
  }
  const auto told = bob_sees.notice("could not be saved");
  ASSERT_TRUE(told) << w.bob.proc->err();
  const std::string said = told->get_if<WireEvent::System>()->value.msg;
  EXPECT_EQ(said.find("until its sender's daemon sends it again"), std::string::npos) << said;
  EXPECT_NE(said.find("ask alice to send it again"), std::string::npos) << said;

  disk.make_room();
  std::this_thread::sleep_for(15s);
  w.alice.stop();
  w.alice.restart();
  std::this_thread::sleep_for(3s);
  w.bob.stop();
  EXPECT_EQ(kept_in(w.bob, "bob", texts).once, 0u) << "nothing came again, as bob was told";
}

// A device that acknowledged before but whose acknowledgements stop coming
// (here the relay drops them) gets copies on a backoff, 10 s and then 20 s
// apart, not a stream, each the same envelope; it files the message once,
// and alice keeps it meanwhile.
TEST(DmReceipt, WithoutAcknowledgementsCopiesComeOnABackoffAndAreFiledOnce) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  ASSERT_TRUE(w.relay.control("ignore relay_cast_to_device"));
  const auto copies = [&] {
    return w.count_events([](const nlohmann::json& e) { return is_event(e, "envelope", "relay_dm_to_device", "alice"); });
  };
  const std::size_t before = copies();
  ASSERT_TRUE(w.alice.dm("bob", "never acknowledged"));
  std::this_thread::sleep_for(40s);
  EXPECT_EQ(copies() - before, 3u) << "at 0, 10 and 30 s";
  std::set<std::string> sealed;
  std::size_t seen = 0;
  for (const auto& e : w.relay.envelopes()) {
    if (!is_event(e, "envelope", "relay_dm_to_device", "alice") || seen++ < before) continue;
    sealed.insert(e["fields"]["sealed"].dump());
  }
  EXPECT_EQ(sealed.size(), 1u) << "every copy is the same envelope";
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), 1u) << "kept until acknowledged";
  w.bob.stop();
  EXPECT_EQ(kept_in(w.bob, "bob", {"never acknowledged"}).once, 1u);
}

// A tunnel is up, bob does not acknowledge what he cannot store, alice
// relays it after 5 s and the relay pushes it live into the same full disk.
TEST(DmReceipt, AFullDiskAtBobLosesNothingTheTunnelLeftToTheRelay) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  SmallTmpfs disk(w.bob.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  inbox_on(w.bob, disk);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(disk.fill());
  EventTap alice_sees(w.alice);
  const auto full_since = Clock::now();
  const auto texts = long_texts("tunnelled while bob's disk is full", 8);
  for (const auto& t : texts) {
    const auto r = send_result(w.alice.dm("bob", t));
    ASSERT_TRUE(r) << t.substr(0, 40);
    EXPECT_TRUE(r->queued) << "not acknowledged: bob could not store it";
  }
  ASSERT_TRUE(alice_sees.notice("sent over the relay instead")) << w.alice.proc->err();

  std::this_thread::sleep_until(full_since + 20s);
  disk.make_room();
  EXPECT_TRUE(within(60s, [&] { return inbox_holds_all(w.bob, texts); })) << w.alice.proc->err();
  EXPECT_TRUE(within(30s, [&] { return outgoing_files(w.alice.world.home()).empty(); }))
      << "alice keeps what bob has not acknowledged";
  w.stop_bob();
  for (const auto& t : texts) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t.substr(0, 40);
}

// Relaying off: the tunnel stays up while bob's disk is full for a while.
// Alice offers each message again over it and says they wait; once bob has
// room they arrive, with no restart.
TEST(DmReceipt, RelayingOffMessagesBobCouldNotStoreArriveOverTheLiveTunnel) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  SmallTmpfs disk(w.bob.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  inbox_on(w.bob, disk);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;
  {
    auto cl = w.alice.client();
    tosk_protocol::cmd::ConfigPatch off;
    off.dm_relay = false;
    ASSERT_TRUE(cl.request_deadline(tosk_protocol::cmd::PrefsSet{off}, 10s));
  }

  ASSERT_TRUE(disk.fill());
  EventTap alice_sees(w.alice);
  const auto texts = long_texts("waiting for room", 3);
  for (const auto& t : texts) {
    const auto r = send_result(w.alice.dm("bob", t));
    ASSERT_TRUE(r) << t.substr(0, 40);
    EXPECT_TRUE(r->queued) << "not acknowledged: bob could not store it";
  }
  EXPECT_TRUE(alice_sees.notice("offered again while the tunnel lasts", 20s)) << w.alice.proc->err();

  disk.make_room();
  const auto room_since = Clock::now();
  EXPECT_TRUE(within(60s, [&] { return inbox_holds_all(w.bob, texts); })) << w.alice.proc->err();
  std::cerr << "arrived " << std::chrono::duration<double>(Clock::now() - room_since).count()
            << " s after bob had room\n";
  EXPECT_TRUE(within(10s, [&] { return outgoing_files(w.alice.world.home()).empty(); }));
  w.stop_bob();
  for (const auto& t : texts) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t.substr(0, 40);
}

// Alice's own disk is full: her message cannot be kept to send again. It
// still goes, once, and the answer says just that; why is said in the
// conversation, where `tosk wait` and `tosk inbox` show it.
TEST(DmReceipt, AMessageThatCannotBeKeptOnDiskSaysItWentOnce) {
  AliceAndBob w;
  SmallTmpfs disk(w.alice.world.root() / "small", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  w.alice.stop();
  std::filesystem::remove_all(w.alice.world.home() / "outgoing");
  std::filesystem::create_directory_symlink(disk.root(), w.alice.world.home() / "outgoing");
  w.alice.restart();
  ASSERT_TRUE(disk.fill());

  const std::vector<std::string> texts{"not kept 1", "not kept 2", "not kept 3"};
  for (const auto& t : texts) {
    const auto r = run_tosk(w.alice.env, {"dm", "bob", t});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "relayed to @bob once — not kept, so it is not sent again if it is lost (their device has not "
              "acknowledged a message of yours through the relay yet, or it could not be kept on disk)\n");
  }
  const auto told = run_tosk(w.alice.env, {"inbox", "@bob"});
  EXPECT_EQ(told.code, 0) << told.err;
  EXPECT_NE(told.out.find("could not be kept on disk"), std::string::npos) << told.out;
  EXPECT_TRUE(within(30s, [&] { return inbox_holds_all(w.bob, texts); })) << "sent all the same";
}

}  // namespace
}  // namespace tosk_test::dm_receipt
