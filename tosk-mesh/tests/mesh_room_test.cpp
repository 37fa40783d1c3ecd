/*
 * Checks that a MeshRoom keeps its roster sorted by timestamp and then by key bytes, with fully
 * equal records kept in their given order. The sort must hold both when the room is built and when
 * the roster is replaced through set_roster. host::compute_host must pick the same first record
 * even from unsorted input. Removal by key and the units of the host clock are checked as well.
 * Records come from rec, and rosters are compared as lists of nicks.
 */
#include "tosk_mesh/room/mesh_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_mesh/room/host.h"

namespace tosk_mesh {
namespace {

using tosk_protocol::PeerRecord;

// Every key byte gets the same value, so ordering keys 0x01 against 0xf0 comes down to their first
// byte.
PeerRecord rec(std::string nick, std::uint8_t key, tosk_protocol::TimestampSecs ts) {
  tosk_protocol::PeerKey k;
  k.bytes.fill(key);
  return {tosk_protocol::Nick::from_stored(std::move(nick)), k, ts};
}

std::vector<std::string> nicks(const std::vector<PeerRecord>& roster) {
  std::vector<std::string> out;
  for (const auto& r : roster) out.push_back(r.nick.str());
  return out;
}

TEST(MeshRoom, KeepsTheRosterOrderedByStampThenKey) {
  struct Case {
    std::string name;
    std::vector<PeerRecord> given;
    std::vector<std::string> order;
  };
  // In each case the records are listed in arrival order, followed by the nicks expected after
  // sorting. In the duplicates case stamp and key are equal, so only a stable sort keeps "second"
  // ahead of "first".
  const std::vector<Case> cases = {
      {"stamps", {rec("c", 1, 30), rec("a", 2, 10), rec("b", 3, 20)}, {"a", "b", "c"}},
      {"equal stamps by key bytes", {rec("hi", 0xf0, 5), rec("lo", 0x01, 5)}, {"lo", "hi"}},
      {"negative stamps first",
       {rec("zero", 1, 0), rec("big", 1, 1LL << 40), rec("neg", 9, -5), rec("min", 9, INT64_MIN)},
       {"min", "neg", "zero", "big"}},
      {"exact duplicates keep their given order",
       {rec("second", 4, 7), rec("first", 4, 7), rec("early", 9, 1)},
       {"early", "second", "first"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshRoom room(c.given);
    EXPECT_EQ(nicks(room.roster()), c.order);
    // The room starts non-empty, so the check shows that set_roster replaces the old records
    // rather than merging with them.
    MeshRoom replaced({rec("x", 1, 1)});
    replaced.set_roster(c.given);
    EXPECT_EQ(nicks(replaced.roster()), c.order);
    // The host is the first record of the kept order, whatever the input order.
    auto host = host::compute_host(c.given);
    // A host must exist exactly when the sorted order has at least one record.
    ASSERT_EQ(host.has_value(), !c.order.empty());
    if (host) {
      EXPECT_EQ(*host, room.roster().front());
    }
  }
}

TEST(MeshRoom, EmptyRosterHasNoHost) {
  MeshRoom room({rec("a", 1, 1)});
  room.set_roster({});
  EXPECT_TRUE(room.roster().empty());
  EXPECT_FALSE(host::compute_host(room.roster()).has_value());
}

TEST(MeshRoom, RemovePeerDropsEveryRecordOfTheKey) {
  // Key 1 is held by two records with different nicks and stamps, and both must go. Removing key
  // 7, which no record holds, must leave the roster as it was.
  MeshRoom room({rec("a", 1, 1), rec("b", 2, 2), rec("a2", 1, 3), rec("c", 3, 4)});
  tosk_protocol::PeerKey k;
  k.bytes.fill(1);
  room.remove_peer(k);
  EXPECT_EQ(nicks(room.roster()), (std::vector<std::string>{"b", "c"}));
  k.bytes.fill(7);
  room.remove_peer(k);
  EXPECT_EQ(nicks(room.roster()), (std::vector<std::string>{"b", "c"}));
}

TEST(Host, HostIgnoresNicksAndPicksTheFirstOfDuplicates) {
  // "zed" and "dup" tie on stamp 3 and key 5, and "amy" ties on the stamp but has the larger key
  // 6. So "zed" wins as the first given of the tie, although "amy" sorts first by nick.
  const std::vector<PeerRecord> roster = {rec("zed", 5, 3), rec("amy", 6, 3), rec("dup", 5, 3)};
  EXPECT_EQ(host::compute_host(roster)->nick.str(), "zed");
}

TEST(Host, ClockIsUnixMilliseconds) {
  const auto ms = host::now_ms();
  // 2020-01-01 onwards, and in milliseconds rather than seconds.
  EXPECT_GT(ms, 1577836800000ull);
  // Dividing by 1000 and bounding below 2^40 rules out a clock that reads in a unit finer than
  // milliseconds.
  EXPECT_LT(ms / 1000, 1ull << 40);
}

}  // namespace
}  // namespace tosk_mesh
