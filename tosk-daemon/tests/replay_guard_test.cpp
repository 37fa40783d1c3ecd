// The bounded sets behind the replay guard and the once-only notices: a full
// set forgets its oldest value, never everything.
#include "tosk_daemon/state/replay_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tosk_config/testing/temp_home.h"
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

// What a daemon opened before a restart stays refused after it: the guard
// reads its file back, leaves out a torn last entry, and rewrites the file
// before it grows past twice what the guard keeps.
TEST(ReplayGuardFile, PairsSurviveARestartAndTheFileStaysBounded) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "sealed-nonces.dat";
  tosk_protocol::ByteArray<32> sender{};
  sender.fill(7);
  {
    ReplayGuard first(4);
    first.persist_to(path, home.env());
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(first.note(sender, nonce_of(i)));
  }
  {
    ReplayGuard again(4);
    again.persist_to(path, home.env());
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(again.note(sender, nonce_of(i))) << i;
    for (std::uint32_t i = 3; i < 40; ++i) ASSERT_TRUE(again.note(sender, nonce_of(i)));
  }
  // Magic, then at most twice the capacity of 56-byte entries.
  EXPECT_LE(std::filesystem::file_size(path), 8u + 2 * 4 * 56);
  {
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << "half an entry";
  }
  ReplayGuard last(4);
  last.persist_to(path, home.env());
  EXPECT_FALSE(last.note(sender, nonce_of(39)));
  EXPECT_FALSE(last.note(sender, nonce_of(36)));
  EXPECT_TRUE(last.note(sender, nonce_of(0))) << "forgotten long ago";
  EXPECT_EQ((std::filesystem::file_size(path) - 8) % 56, 0u);
}

TEST(ReplayGuardFile, ANonGuardFileIsReplacedAndAGuardWithoutFileWritesNothing) {
  tosk_config::testing::TempHome home;
  const auto path = home.tosk_home() / "sealed-nonces.dat";
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream other(path, std::ios::binary);
    other << "not ours at all";
  }
  ReplayGuard guard(4);
  guard.persist_to(path, home.env());
  tosk_protocol::ByteArray<32> sender{};
  EXPECT_TRUE(guard.note(sender, nonce_of(1)));
  EXPECT_EQ(std::filesystem::file_size(path), 8u + 56u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tosk_daemon::state
