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
  reg.expect(7, "alice", {registered_key(1), registered_key(2)}, t0, 30s);
  EXPECT_EQ(reg.keys_for(7, t0 + 29s), (std::vector<PeerKey>{registered_key(1), registered_key(2)}));
  EXPECT_FALSE(reg.keys_for(8, t0));
  EXPECT_FALSE(reg.keys_for(7, t0 + 30s));
  EXPECT_EQ(reg.size(), 0u) << "an expired entry is dropped when looked up";
  reg.expect(7, "alice", {registered_key(1)}, t0, 30s);
  reg.forget(7);
  EXPECT_FALSE(reg.keys_for(7, t0));
}

// Offers nobody follows up: registrations that expired are dropped as new
// ones come, whether or not anyone looks them up.
TEST(ResponderRegistry, OffersWithoutHandshakesLeaveOnlyTheLiveOnes) {
  ResponderRegistry reg;
  const Instant t0{};
  for (std::uint64_t id = 1; id <= 400; ++id) {
    reg.expect(id, "n" + std::to_string(id), {registered_key(1)}, t0 + id * 1s, 30s);
  }
  EXPECT_EQ(reg.size(), 30u);
  EXPECT_TRUE(reg.keys_for(400, t0 + 400s));
  EXPECT_FALSE(reg.keys_for(370, t0 + 400s));
  EXPECT_TRUE(reg.keys_for(371, t0 + 400s));
}

// Nothing else comes: the sweep drops each entry when it expires, says when
// the next one does, and ends (asking to be started again) once none is left.
TEST(ResponderRegistry, TheSweepDropsEntriesAsTheyExpireAndEndsWhenNoneIsLeft) {
  ResponderRegistry reg;
  const Instant t0{};
  EXPECT_TRUE(reg.expect(1, "alice", {registered_key(1)}, t0, 30s)) << "the first starts the sweep";
  EXPECT_FALSE(reg.expect(2, "zed", {registered_key(2)}, t0 + 10s, 30s)) << "one sweep at a time";
  EXPECT_EQ(reg.sweep(t0 + 5s), t0 + 30s);
  EXPECT_EQ(reg.sweep(t0 + 30s), t0 + 40s);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.sweep(t0 + 40s), std::nullopt);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(reg.expect(3, "alice", {registered_key(1)}, t0 + 50s, 30s)) << "a new sweep";
}

// A flood inside one lifetime from many nicks: the newest stay, up to the
// cap, and an id registered again and again keeps one entry.
TEST(ResponderRegistry, AFloodFromManyNicksKeepsTheNewestUpToTheCap) {
  ResponderRegistry reg;
  const Instant t0{};
  const std::uint64_t flood = 20 * ResponderRegistry::max_entries;
  for (std::uint64_t id = 1; id <= flood; ++id) reg.expect(id, "n" + std::to_string(id), {registered_key(1)}, t0, 30s);
  EXPECT_EQ(reg.size(), ResponderRegistry::max_entries);
  EXPECT_TRUE(reg.keys_for(flood, t0));
  EXPECT_FALSE(reg.keys_for(1, t0));
  for (int i = 0; i < 10000; ++i) reg.expect(5, "again", {registered_key(2)}, t0 + 1s, 30s);
  EXPECT_EQ(reg.keys_for(5, t0 + 1s), std::vector<PeerKey>{registered_key(2)});
  EXPECT_LE(reg.size(), ResponderRegistry::max_entries);
}

// One nick's offers push out that nick's own oldest entries: however many
// it sends, the others' registrations stay, and when the registry is full
// the nick holding the most gives way.
TEST(ResponderRegistry, ANicksOffersPushOutOnlyItsOwnEntries) {
  ResponderRegistry reg;
  const Instant t0{};
  reg.expect(1, "alice", {registered_key(1)}, t0, 30s);
  for (std::uint64_t id = 100; id < 100 + 4000; ++id) reg.expect(id, "zed", {registered_key(2)}, t0 + 1ms, 30s);
  EXPECT_EQ(reg.keys_for(1, t0 + 1s), std::vector<PeerKey>{registered_key(1)});
  EXPECT_EQ(reg.size(), 1 + ResponderRegistry::max_per_owner);
  EXPECT_TRUE(reg.keys_for(100 + 3999, t0 + 1s)) << "zed's newest stay";
  EXPECT_FALSE(reg.keys_for(100, t0 + 1s));

  // Many nicks fill the registry: zed, holding the most, gives way, oldest
  // first, until it holds no more than anyone.
  for (std::uint64_t id = 10000; reg.size() < ResponderRegistry::max_entries; ++id) {
    reg.expect(id, "n" + std::to_string(id), {registered_key(3)}, t0 + 2ms, 30s);
  }
  for (std::uint64_t id = 20000; id < 20000 + ResponderRegistry::max_per_owner - 1; ++id) {
    reg.expect(id, "m" + std::to_string(id), {registered_key(3)}, t0 + 3ms, 30s);
  }
  std::vector<std::uint64_t> zeds;
  for (std::uint64_t id = 100; id < 100 + 4000; ++id) {
    if (reg.keys_for(id, t0 + 1s)) zeds.push_back(id);
  }
  EXPECT_EQ(zeds, std::vector<std::uint64_t>{100 + 3999});
  EXPECT_TRUE(reg.keys_for(1, t0 + 1s));
  EXPECT_EQ(reg.size(), ResponderRegistry::max_entries);
}

// Strangers cost nothing to make up: however many offer once each, a
// contact's registration stays, and once contacts alone fill the registry a
// stranger's new offer is not kept rather than pushing one of them out.
TEST(ResponderRegistry, StrangersGiveWayToContacts) {
  ResponderRegistry reg;
  const Instant t0{};
  reg.expect(1, "alice", {registered_key(1)}, t0, 30s, Standing::contact);
  const std::uint64_t strangers = 4 * ResponderRegistry::max_entries;
  for (std::uint64_t id = 100; id < 100 + strangers; ++id) {
    reg.expect(id, "s" + std::to_string(id), {registered_key(2)}, t0 + 1ms, 30s);
  }
  EXPECT_EQ(reg.keys_for(1, t0 + 1s), std::vector<PeerKey>{registered_key(1)});
  EXPECT_EQ(reg.size(), ResponderRegistry::max_entries);
  EXPECT_TRUE(reg.keys_for(100 + strangers - 1, t0 + 1s)) << "the newest strangers stay beside it";

  ResponderRegistry full;
  for (std::uint64_t id = 1; id <= ResponderRegistry::max_entries; ++id) {
    full.expect(id, "c" + std::to_string(id), {registered_key(1)}, t0, 30s, Standing::contact);
  }
  full.expect(9999, "stranger", {registered_key(2)}, t0 + 1ms, 30s);
  EXPECT_FALSE(full.keys_for(9999, t0 + 1s));
  EXPECT_TRUE(full.keys_for(1, t0 + 1s));
  // A contact's new offer still finds room: the oldest of the largest goes.
  full.expect(10000, "newcomer", {registered_key(3)}, t0 + 2ms, 30s, Standing::contact);
  EXPECT_TRUE(full.keys_for(10000, t0 + 1s));
  EXPECT_FALSE(full.keys_for(1, t0 + 1s));
  EXPECT_EQ(full.size(), ResponderRegistry::max_entries);
}

}  // namespace
}  // namespace tosk_p2p
