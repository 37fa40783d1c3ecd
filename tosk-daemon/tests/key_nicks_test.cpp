// The tunnels' key-to-nick map: bounded, least recently used first out but
// never a live key, and idle entries forgotten unless their key is kept.
#include "tosk_daemon/tunnel/key_nicks.h"

#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::PeerKey;
using tosk_protocol::testing::numbered_key;

TEST(KeyNicks, ManyKeysKeepTheBoundAndTheOnesInUse) {
  KeyNicks nicks;
  const KeyNicks::Clock::time_point t0{};
  nicks.insert(numbered_key(0), "alice", t0);
  for (std::uint32_t i = 1; i <= 5 * KeyNicks::max_entries; ++i) {
    nicks.insert(numbered_key(i), "n" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    // Alice's tunnel is in use all along.
    if (i % 512 == 0) {
      EXPECT_EQ(nicks.get(numbered_key(0), t0 + std::chrono::milliseconds(i)), "alice");
    }
  }
  EXPECT_LE(nicks.size(), KeyNicks::max_entries);
  EXPECT_EQ(nicks.get(numbered_key(0)), "alice");
  EXPECT_EQ(nicks.get(numbered_key(5 * KeyNicks::max_entries)), "n" + std::to_string(5 * KeyNicks::max_entries));
  EXPECT_FALSE(nicks.get(numbered_key(1)));
}

// Alice's tunnel is up but idle: however many keys come after hers, her
// entry stays, while the bound holds for the rest.
TEST(KeyNicks, ALiveKeyOutlastsAFloodUnused) {
  KeyNicks nicks([](const PeerKey& k) { return k == numbered_key(0); });
  const KeyNicks::Clock::time_point t0{};
  nicks.insert(numbered_key(0), "alice", t0);
  for (std::uint32_t i = 1; i <= 5 * KeyNicks::max_entries; ++i) {
    nicks.insert(numbered_key(i), "n" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  }
  EXPECT_LE(nicks.size(), KeyNicks::max_entries);
  EXPECT_EQ(nicks.get(numbered_key(0)), "alice");
  EXPECT_FALSE(nicks.get(numbered_key(1)));
}

TEST(KeyNicks, IdleEntriesGoUnlessKept) {
  KeyNicks nicks;
  const KeyNicks::Clock::time_point t0{};
  nicks.insert(numbered_key(1), "idle", t0);
  nicks.insert(numbered_key(2), "connected", t0);
  nicks.insert(numbered_key(3), "recent", t0 + KeyNicks::idle_limit);
  nicks.forget_idle(t0 + KeyNicks::idle_limit + 1s, [](const PeerKey& k) { return k == numbered_key(2); });
  EXPECT_FALSE(nicks.get(numbered_key(1)));
  EXPECT_EQ(nicks.get(numbered_key(2)), "connected");
  EXPECT_EQ(nicks.get(numbered_key(3)), "recent");
}

}  // namespace
}  // namespace tosk_daemon::tunnel
