// The bounded sets behind the replay guard and the once-only notices: a full
// set forgets its oldest value, never everything.
#include "tosk_daemon/state/replay_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "tosk_daemon/state/bounded_set.h"

namespace tosk_daemon::state {
namespace {

tosk_protocol::ByteArray<24> nonce_of(std::uint32_t n) {
  tosk_protocol::ByteArray<24> b{};
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

TEST(ReplayGuard, SecondSightIsAReplay) {
  ReplayGuard guard;
  tosk_protocol::ByteArray<32> alice{};
  alice.fill(1);
  tosk_protocol::ByteArray<32> bob{};
  bob.fill(2);
  EXPECT_TRUE(guard.note(alice, nonce_of(1)));
  EXPECT_FALSE(guard.note(alice, nonce_of(1)));
  EXPECT_TRUE(guard.note(bob, nonce_of(1))) << "the pair, not the nonce alone, is the key";
  EXPECT_FALSE(guard.note(bob, nonce_of(1)));
}

TEST(ReplayGuard, FullGuardForgetsOnlyTheOldest) {
  ReplayGuard guard;
  tosk_protocol::ByteArray<32> sender{};
  for (std::uint32_t i = 0; i < sealed_nonce_capacity; ++i) ASSERT_TRUE(guard.note(sender, nonce_of(i)));
  EXPECT_EQ(guard.size(), sealed_nonce_capacity);
  // One more pushes out pair 0 alone: every other old pair is still refused.
  EXPECT_TRUE(guard.note(sender, nonce_of(sealed_nonce_capacity)));
  EXPECT_EQ(guard.size(), sealed_nonce_capacity);
  EXPECT_FALSE(guard.note(sender, nonce_of(1)));
  EXPECT_FALSE(guard.note(sender, nonce_of(sealed_nonce_capacity - 1)));
  EXPECT_TRUE(guard.note(sender, nonce_of(0)));
}

TEST(BoundedSet, EvictsInInsertionOrder) {
  BoundedSet<std::string> set(3);
  for (std::string v : {"a", "b", "c"}) EXPECT_TRUE(set.insert(v));
  EXPECT_FALSE(set.insert("a")) << "a repeat neither inserts nor refreshes";
  EXPECT_TRUE(set.insert("d"));  // forgets "a"
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
  EXPECT_TRUE(set.insert("e"));  // forgets "b"
  EXPECT_FALSE(set.contains("b"));
  EXPECT_TRUE(set.contains("c"));
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace tosk_daemon::state
