// Which new devices are told one by one, and how the rest are counted.
#include "tosk_daemon/state/device_notices.h"

#include <gtest/gtest.h>

#include <string>

#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state {
namespace {

using Kind = DeviceNotices::Step::Kind;
using tosk_protocol::PeerKey;
using tosk_protocol::testing::numbered_key;

TEST(DeviceNotices, EachDeviceOnceThenOnlyCounts) {
  DeviceNotices notices;
  for (std::uint32_t i = 0; i < DeviceNotices::max_told_per_nick; ++i) {
    EXPECT_EQ(notices.note("bob", numbered_key(i)).kind, Kind::tell) << i;
    EXPECT_EQ(notices.note("bob", numbered_key(i)).kind, Kind::quiet) << "told once: " << i;
  }
  // Past the nick's share: counted, the count told at 1, 2, 4, 8...
  std::vector<std::uint64_t> told_counts;
  for (std::uint32_t i = 100; i < 200; ++i) {
    const auto step = notices.note("bob", numbered_key(i));
    EXPECT_NE(step.kind, Kind::tell);
    if (step.kind == Kind::count) told_counts.push_back(step.suppressed);
  }
  EXPECT_EQ(told_counts, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));
  // Another nick has a share of its own.
  EXPECT_EQ(notices.note("carol", numbered_key(100)).kind, Kind::tell);
}

TEST(DeviceNotices, BoundedInNicksToo) {
  DeviceNotices notices;
  for (std::uint32_t i = 0; i < DeviceNotices::max_told_nicks; ++i) {
    EXPECT_EQ(notices.note("n" + std::to_string(i), numbered_key(i)).kind, Kind::tell);
  }
  EXPECT_EQ(notices.note("one-too-many", numbered_key(0)).kind, Kind::count);
  EXPECT_EQ(notices.note("n0", numbered_key(1)).kind, Kind::tell) << "a known nick keeps its share";
}

}  // namespace
}  // namespace tosk_daemon::state
