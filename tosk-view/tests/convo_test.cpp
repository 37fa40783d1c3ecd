/*
 * Table test of convo_of. Room ids such as "#7", "c#3" and "rdz_ab" become keys, while "" and "#x"
 * give none. DMs and invites are keyed "@" plus the sender, board posts "bbs", cohort board events
 * "b#" plus the id, and system, focus and file events get no key.
 */
#include "tosk_view/convo.h"

#include <gtest/gtest.h>

namespace tosk_view::convo {
namespace {

namespace pl = tosk_protocol::wire::payloads;
using W = tosk_protocol::wire::WireEvent;

TEST(ConvoOf, ByKind) {
  struct Case {
    W event;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {W::PeerMessage{pl::PeerMessageData{.room_id = "#7", .room_label = "rdz_x"}}, "#7"},
      {W::PeerMessage{pl::PeerMessageData{.room_id = ""}}, std::nullopt},
      {W::PeerMessage{pl::PeerMessageData{.room_id = "#x"}}, std::nullopt},
      {W::Roster{pl::RosterData{.room_id = "c#3"}}, "c#3"},
      {W::PeerLeft{pl::PeerLeftData{.room_id = "rdz_ab"}}, "rdz_ab"},
      {W::Dm{pl::DmData{.from = "me"}}, "@me"},
      {W::BbsPost{}, "bbs"},
      {W::BbsReply{}, "bbs"},
      {tosk_protocol::wire::ev::RoomInvite{.from = "bob"}, "@bob"},
      {tosk_protocol::wire::ev::CohortBoardPost{.cohort_id = 5}, "b#5"},
      {tosk_protocol::wire::ev::CohortBoardReply{.cohort_id = 6}, "b#6"},
      {W::System{}, std::nullopt},
      {W::FocusChanged{}, std::nullopt},
      {tosk_protocol::wire::ev::FileDone{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = convo_of(c.event);
    // When there is no key, the event's wire name is printed so the failing case can be found.
    EXPECT_EQ(got ? std::optional(got->key()) : std::nullopt, c.key) << c.event.wire_name();
    // is_chat must be true exactly when a key is expected.
    EXPECT_EQ(is_chat(c.event), c.key.has_value());
  }
}

}  // namespace
}  // namespace tosk_view::convo
