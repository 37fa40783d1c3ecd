// The unacknowledged-chat map: an acknowledgement ends its messages (files
// and waiters included), a message taken out keeps its file for whoever
// relays it, and nothing is ended twice.
#include "tosk_daemon/state/unacked_dms.h"

#include <gtest/gtest.h>

#include "tosk_config/testing/temp_home.h"

namespace tosk_daemon::state {
namespace {

namespace fs = std::filesystem;

// Each test builds a fresh fixture: a temporary home whose "outgoing" directory backs the spool,
// and a map built over that spool. Members are built in declaration order, so home must come
// before spool, and spool before map.
struct Kept {
  tosk_config::testing::TempHome home;
  dm_spool::Spool spool{home.root() / "outgoing"};
  UnackedDms map{spool};

  // Adds a message with a file of its own; its key.
  std::string add(const std::string& nick, std::uint64_t id, const std::string& text) {
    // The same 1000 + id is passed to the spool and to the PendingDm, so id 1 gives 1001 in both
    // places.
    auto key = spool.put(nick, text, 1000 + id);
    EXPECT_TRUE(key);
    // map.add returns the latch that fires on acknowledgement. Latches are stored by text because
    // ids repeat, both across nicks and under bob.
    latches[text] = map.add(nick, PendingDm{id, text, 1000 + id, *key});
    return *key;
  }
  bool on_disk(const std::string& key) const { return fs::exists(spool.dir() / key); }
  std::map<std::string, std::shared_ptr<rt::Latch>> latches;  // by text
};

TEST(UnackedDms, AnAcknowledgementEndsItsMessagesOnceWithTheirFilesAndWakesTheirWaiters) {
  Kept k;
  const auto a = k.add("bob", 1, "a");
  const auto b = k.add("bob", 2, "b");
  // "c" reuses id 1 under bob, so one acknowledgement of (bob, 1) must end both a and c.
  const auto c = k.add("bob", 1, "c");
  const auto d = k.add("carol", 1, "d");

  EXPECT_TRUE(k.map.acknowledge("bob", 1));
  EXPECT_TRUE(k.latches["a"]->fired());
  EXPECT_TRUE(k.latches["c"]->fired());
  EXPECT_FALSE(k.latches["b"]->fired());
  EXPECT_FALSE(k.on_disk(a));
  EXPECT_FALSE(k.on_disk(c));
  EXPECT_TRUE(k.on_disk(b));
  EXPECT_EQ(k.map.ids("bob"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(k.map.ids("carol"), std::vector<std::uint64_t>{1}) << "an id is matched under its own nick only";
  EXPECT_TRUE(k.on_disk(d));

  EXPECT_FALSE(k.map.acknowledge("bob", 1)) << "twice";
  EXPECT_FALSE(k.map.acknowledge("dave", 2)) << "another's";
  // Of the four files only b and d remain, so the spool counts 2.
  EXPECT_EQ(k.spool.on_their_way(), 2u);
}

TEST(UnackedDms, ATakenMessageKeepsItsFileAndIsNeitherAcknowledgedNorTakenAgain) {
  Kept k;
  const auto a = k.add("bob", 1, "a");
  const auto b = k.add("bob", 2, "b");
  const auto c = k.add("bob", 3, "c");
  (void)k.add("carol", 1, "d");

  // take removes the entry without firing its latch or deleting its file.
  auto taken = k.map.take("bob", 2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "b");
  EXPECT_EQ(taken->spool_key, b);
  EXPECT_TRUE(k.on_disk(b)) << "the relay path removes it once the relay answered";
  EXPECT_FALSE(k.map.take("bob", 2));
  EXPECT_FALSE(k.map.acknowledge("bob", 2));
  EXPECT_FALSE(k.latches["b"]->fired());
  EXPECT_TRUE(k.map.holds("bob", 1));
  EXPECT_FALSE(k.map.holds("bob", 2));

  const auto rest = k.map.take_all("bob");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].spool_key, a);
  EXPECT_EQ(rest[1].spool_key, c) << "in the order they were sent";
  EXPECT_TRUE(k.map.take_all("bob").empty());
  EXPECT_FALSE(k.map.acknowledge("bob", 1));
  // Once bob's entries have all been taken, only carol is still listed.
  EXPECT_EQ(k.map.nicks(), std::vector<std::string>{"carol"});
}

// Held for the next tunnel: still waiting for its acknowledgement, file and
// all, but no watch runs for it until it is released to a tunnel again.
TEST(UnackedDms, AHeldMessageKeepsItsFileAndIsReleasedOnceForTheNextTunnel) {
  Kept k;
  const auto a = k.add("bob", 1, "a");
  (void)k.add("bob", 2, "b");
  (void)k.map.add("bob", PendingDm{3, "c"});
  EXPECT_TRUE(k.map.hold("bob", 1));
  EXPECT_FALSE(k.map.hold("bob", 9));
  EXPECT_FALSE(k.map.waiting("bob", 1));
  EXPECT_TRUE(k.map.holds("bob", 1));
  EXPECT_TRUE(k.map.waiting("bob", 2));
  // a was already held, so only b and c are newly held, giving 2.
  EXPECT_EQ(k.map.hold_all("bob"), 2u) << "only those not held before";
  EXPECT_EQ(k.map.hold_all("bob"), 0u);
  EXPECT_EQ(k.map.held_on_disk(), 2u) << "the one without a file is not counted";

  // All three held entries come back with a first and return to waiting, so a second call finds
  // none.
  const auto released = k.map.release_held("bob");
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0].text, "a");
  EXPECT_EQ(released[0].acked, k.latches["a"]) << "the same waiter";
  EXPECT_TRUE(k.map.release_held("bob").empty());
  EXPECT_TRUE(k.map.waiting("bob", 1));
  EXPECT_EQ(k.map.held_on_disk(), 0u);

  // Acknowledging after the release still deletes a's file and fires the original latch.
  EXPECT_TRUE(k.map.acknowledge("bob", 1));
  EXPECT_FALSE(k.on_disk(a));
  EXPECT_TRUE(k.latches["a"]->fired());
}

}  // namespace
}  // namespace tosk_daemon::state
