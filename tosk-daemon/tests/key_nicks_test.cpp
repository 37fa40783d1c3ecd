// The tunnels' key-to-nick map: bounded, least recently used first out, and
// idle entries forgotten unless their key is kept.
#include "tosk_daemon/tunnel/key_nicks.h"

#include <gtest/gtest.h>

namespace tosk_daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::PeerKey;

PeerKey numbered(std::uint32_t i) {
  PeerKey k{};
  for (std::size_t b = 0; b < 4; ++b) k.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  k.bytes[31] = 0x4b;
  return k;
}

TEST(KeyNicks, ManyKeysKeepTheBoundAndTheOnesInUse) {
  KeyNicks nicks;
  const KeyNicks::Clock::time_point t0{};
  nicks.insert(numbered(0), "alice", t0);
  for (std::uint32_t i = 1; i <= 5 * KeyNicks::max_entries; ++i) {
    nicks.insert(numbered(i), "n" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    // Alice's tunnel is in use all along.
    if (i % 512 == 0) EXPECT_EQ(nicks.get(numbered(0), t0 + std::chrono::milliseconds(i)), "alice");
  }
  EXPECT_LE(nicks.size(), KeyNicks::max_entries);
  EXPECT_EQ(nicks.get(numbered(0)), "alice");
  EXPECT_EQ(nicks.get(numbered(5 * KeyNicks::max_entries)), "n" + std::to_string(5 * KeyNicks::max_entries));
  EXPECT_FALSE(nicks.get(numbered(1)));
}

TEST(KeyNicks, IdleEntriesGoUnlessKept) {
  KeyNicks nicks;
  const KeyNicks::Clock::time_point t0{};
  nicks.insert(numbered(1), "idle", t0);
  nicks.insert(numbered(2), "connected", t0);
  nicks.insert(numbered(3), "recent", t0 + KeyNicks::idle_limit);
  nicks.forget_idle(t0 + KeyNicks::idle_limit + 1s, [](const PeerKey& k) { return k == numbered(2); });
  EXPECT_FALSE(nicks.get(numbered(1)));
  EXPECT_EQ(nicks.get(numbered(2)), "connected");
  EXPECT_EQ(nicks.get(numbered(3)), "recent");
}

}  // namespace
}  // namespace tosk_daemon::tunnel
