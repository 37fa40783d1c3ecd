#include "tosk_p2p/admission.h"

#include <gtest/gtest.h>

namespace tosk_p2p {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::PeerKey;

PeerKey registered_key(std::uint8_t b) {
  PeerKey k{};
  k.bytes.fill(b);
  return k;
}

TEST(ResponderRegistry, AnIdAdmitsItsKeysForItsLifetime) {
  ResponderRegistry reg;
  const Instant t0{};
  reg.expect(7, {registered_key(1), registered_key(2)}, t0, 30s);
  EXPECT_EQ(reg.keys_for(7, t0 + 29s), (std::vector<PeerKey>{registered_key(1), registered_key(2)}));
  EXPECT_FALSE(reg.keys_for(8, t0));
  EXPECT_FALSE(reg.keys_for(7, t0 + 30s));
  EXPECT_EQ(reg.size(), 0u) << "an expired entry is dropped when looked up";
  reg.expect(7, {registered_key(1)}, t0, 30s);
  reg.forget(7);
  EXPECT_FALSE(reg.keys_for(7, t0));
}

// Offers nobody follows up: registrations that expired are dropped as new
// ones come, whether or not anyone looks them up.
TEST(ResponderRegistry, OffersWithoutHandshakesLeaveOnlyTheLiveOnes) {
  ResponderRegistry reg;
  const Instant t0{};
  for (std::uint64_t id = 1; id <= 400; ++id) reg.expect(id, {registered_key(1)}, t0 + id * 1s, 30s);
  EXPECT_EQ(reg.size(), 30u);
  EXPECT_TRUE(reg.keys_for(400, t0 + 400s));
  EXPECT_FALSE(reg.keys_for(370, t0 + 400s));
  EXPECT_TRUE(reg.keys_for(371, t0 + 400s));
}

// A flood inside one lifetime: the newest stay, up to the cap, and an id
// registered again and again keeps one entry.
TEST(ResponderRegistry, AFloodKeepsTheNewestUpToTheCap) {
  ResponderRegistry reg;
  const Instant t0{};
  const std::uint64_t flood = 20 * ResponderRegistry::max_entries;
  for (std::uint64_t id = 1; id <= flood; ++id) reg.expect(id, {registered_key(1)}, t0, 30s);
  EXPECT_EQ(reg.size(), ResponderRegistry::max_entries);
  EXPECT_TRUE(reg.keys_for(flood, t0));
  EXPECT_FALSE(reg.keys_for(1, t0));
  for (int i = 0; i < 10000; ++i) reg.expect(5, {registered_key(2)}, t0 + 1s, 30s);
  EXPECT_EQ(reg.keys_for(5, t0 + 1s), std::vector<PeerKey>{registered_key(2)});
  EXPECT_LE(reg.size(), ResponderRegistry::max_entries);
}

}  // namespace
}  // namespace tosk_p2p
