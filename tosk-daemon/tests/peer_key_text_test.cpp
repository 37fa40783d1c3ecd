// The pure steps of peer-key bookkeeping: seen-key order, device lists,
// endpoint lists, notice texts.
#include <gtest/gtest.h>

#include "tosk_daemon/state/peer_keys.h"

namespace tosk_daemon::state::peer_keys {
namespace {

using tosk_protocol::PeerKey;

// Builds a key whose every byte is `fill`, so k(1) through k(7) are distinct keys and each equals
// only itself.
PeerKey k(std::uint8_t fill) {
  PeerKey key;
  key.bytes.fill(fill);
  return key;
}

// push_seen_key puts a key at the front and keeps at most five: pushing k(1) through k(6) leaves
// k(6)..k(2), with k(1), the oldest, dropped.
TEST(SeenKeys, NewestFirstAtMostFive) {
  std::vector<PeerKey> seen;
  for (std::uint8_t i = 1; i <= 6; ++i) push_seen_key(seen, k(i));
  EXPECT_EQ(seen, (std::vector<PeerKey>{k(6), k(5), k(4), k(3), k(2)}));
  push_seen_key(seen, k(3));  // moves to the front, no duplicate
  EXPECT_EQ(seen, (std::vector<PeerKey>{k(3), k(6), k(5), k(4), k(2)}));
}

TEST(DeviceList, FirstFiveThenDuplicatesRemoved) {
  struct Case {
    std::vector<PeerKey> given;
    std::vector<PeerKey> kept;
  } cases[] = {
      {{}, {}},
      {{k(1), k(2), k(3), k(4), k(5), k(6), k(7)}, {k(1), k(2), k(3), k(4), k(5)}},
      {{k(1), k(1), k(2)}, {k(1), k(2)}},
      // Duplicates are removed among the first five only: k(6) stays out.
      {{k(1), k(2), k(1), k(3), k(4), k(6)}, {k(1), k(2), k(3), k(4)}},
  };
  // Whole vectors are compared, so the kept keys must also stay in the order they were given.
  for (const auto& c : cases) EXPECT_EQ(device_list(c.given), c.kept);
}

// A direct endpoint goes to the front unless already listed, and the list holds at most four. A
// hinted one is only appended when there is room and it is new, and the return value says whether
// it was added.
TEST(Endpoints, DirectGoesFrontHintedGoesBackOnlyWithRoom) {
  std::vector<std::string> eps;
  for (std::string e : {"a:1", "b:2", "c:3", "d:4"}) push_direct_endpoint(eps, e);
  EXPECT_EQ(eps, (std::vector<std::string>{"d:4", "c:3", "b:2", "a:1"}));
  push_direct_endpoint(eps, "b:2");  // listed: keeps its place
  EXPECT_EQ(eps, (std::vector<std::string>{"d:4", "c:3", "b:2", "a:1"}));
  push_direct_endpoint(eps, "e:5");  // a fifth drops the oldest
  EXPECT_EQ(eps, (std::vector<std::string>{"e:5", "d:4", "c:3", "b:2"}));

  EXPECT_FALSE(push_hinted_endpoint(eps, "f:6")) << "a full list stays as it is";
  EXPECT_EQ(eps.size(), 4u);
  std::vector<std::string> few{"x:1"};
  EXPECT_TRUE(push_hinted_endpoint(few, "y:2"));
  // "x:1" is already listed, so nothing is added and the list keeps its order.
  EXPECT_FALSE(push_hinted_endpoint(few, "x:1"));
  EXPECT_EQ(few, (std::vector<std::string>{"x:1", "y:2"}));
}

// The texts are compared whole, so any change to their wording must be made here too.
TEST(NoticeTexts, FilledAsShown) {
  EXPECT_EQ(suppressed_devices_message("bob", 4),
            "4 more new-device notices not shown, the latest for bob: more new devices were listed than are "
            "announced one by one, which is what a relay making up keys looks like. check `tosk contacts` and "
            "confirm keys with their owners over a channel the relay does not control.");
  // The fingerprint is the key's first sixteen hex digits followed by an ellipsis.
  EXPECT_EQ(new_device_message("bob", k(0x33)),
            "bob has a new device, fingerprint 3333333333333333\u2026. messages are still going "
            "through. a second machine or a browser signing in looks like this, and so does a "
            "relay swapping in a key of its own, and tosk cannot tell those apart. confirm the "
            "fingerprint with bob over a channel the relay does not control, then run `tosk "
            "verify bob <fingerprint>`.");
  // A short text comes back unchanged, while a newline and the byte 0xff each become '?'.
  EXPECT_EQ(fingerprint_of("short"), "short");
  EXPECT_EQ(fingerprint_of("ab\ncd\xff"), "ab?cd?");
}

}  // namespace
}  // namespace tosk_daemon::state::peer_keys
