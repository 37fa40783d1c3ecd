// Room and lobby lines.
#include "tosk_cli/render/room_lines.h"

#include <gtest/gtest.h>

#include "tosk_view/testing/golden.h"

namespace tosk_cli::render {
namespace {

using tosk_protocol::CmdResponse;
using tosk_protocol::RoomListItem;
namespace resp = tosk_protocol::resp;
namespace pl = tosk_protocol::wire::payloads;
using W = tosk_protocol::wire::WireEvent;

using tosk_view::testing::joined;

// A chat line from alice in room "#1"; the last lobby case shows it rendered as "[#1|alice] yo".
W chat(std::string text) {
  return W::PeerMessage{pl::PeerMessageData{.room_id = "#1", .from = "alice", .text = std::move(text)}};
}

TEST(RoomLines, Golden) {
  tosk_view::testing::pin_utc();
  const CmdResponse list = resp::RoomList{{
      RoomListItem{.id = "rdz_1", .host = "alice", .code = "0123", .members = {"alice", "bob"},
                   .root_hash_short = "abcdef012345"},
      RoomListItem{.id = "rdz_2", .host = "carol"},
  }};
  // Covers message lists that are mixed, empty or hold no chat at all, and transcripts with no
  // feed, an empty feed and a line holding an escape sequence. It also covers lobby joins, focused
  // and unfocused, and accepts that are accepted or left at their defaults.
  std::vector<CmdResponse> replies = {
      resp::RoomMessages{"#1", {chat("hi"), W::FocusChanged{}, chat("there")}},
      resp::RoomMessages{"#1", {}},
      resp::RoomMessages{"#1", {W::FocusChanged{}}},
      resp::RoomTranscript{"rdz_1", "", {}},
      resp::RoomTranscript{"rdz_1", "feed", {}},
      resp::RoomTranscript{"rdz_1", "feed", {"a: one", "b: two\x1b[2J"}},
      resp::LobbyJoined{.room_id = "#5", .thread_id = 5, .members = {"a", "b"}, .focused = true},
      resp::LobbyJoined{.room_id = "#5", .thread_id = 5, .members = {"a", "b"}, .focused = false},
      resp::CohortLobbyJoined{.room_id = "c#3", .cohort_id = 3, .members = {"a"}, .focused = true},
      resp::LobbyJoinAccepted{.accepted = true, .thread_id = 9},
      resp::LobbyJoinAccepted{},
      resp::CohortLobbyJoinAccepted{.accepted = true, .cohort_id = 4},
      resp::CohortLobbyJoinAccepted{},
  };
  std::string got = joined(room_list(list, false)) + joined(room_list(list, true));
  // Each reply is preceded by a "--" line in the golden text, so a reply that renders nothing
  // still leaves a visible separator.
  for (const auto& r : replies) {
    got += "--\n";
    // The reply's kind picks the renderer. Anything that is neither messages nor a transcript,
    // including both accept replies, goes to lobby_join_lines.
    if (r.is<resp::RoomMessages>()) got += joined(room_messages(r));
    else if (r.is<resp::RoomTranscript>()) got += joined(room_transcript(r));
    else got += joined(lobby_join_lines(r));
  }
  tosk_view::testing::expect_golden("room_lines.golden", got);
}

TEST(RoomLines, FallbacksForOtherReplies) {
  // Every renderer answers a reply of the wrong kind with one fixed line rather than an error. An
  // empty room list reads the same as a wrong reply, in both forms.
  const CmdResponse other = resp::Whoami{};
  EXPECT_EQ(room_list(other, true), Lines{"rooms: (none)"});
  EXPECT_EQ(room_list(resp::RoomList{}, false), Lines{"rooms: (none)"});
  EXPECT_EQ(room_list(resp::RoomList{}, true), Lines{"rooms: (none)"});
  EXPECT_EQ(room_messages(other), Lines{"room_messages: (unexpected response)"});
  EXPECT_EQ(room_transcript(other), Lines{"room_transcript: (unexpected response)"});
  EXPECT_EQ(lobby_join_lines(other), Lines{"unexpected response"});
  EXPECT_EQ(lobbies::lobby_current_lines(other), Lines{"not in a lobby"});
}

// A missing code is shown as "(no code)", and with no root hash the short line stops after it.
TEST(RoomList, ShortFormWithoutCodeOrRootEndsAtTheCode) {
  const auto lines = room_list(resp::RoomList{{RoomListItem{.id = "r", .host = "h"}}}, false);
  EXPECT_EQ(lines, Lines{"room r  host=h  code=(no code)"});
}

TEST(LobbyCurrentLines, KindMembersAndRecent) {
  struct Case {
    tosk_protocol::LobbyCurrentResponse lobby;
    Lines want;
  };
  // An id beginning "c#" is a cohort lobby and anything else a thread lobby. With no members the
  // line reads "(just you)". Any recent events add an empty line, but only chat events produce a
  // line after it; FocusChanged adds nothing.
  const std::vector<Case> cases = {
      {{.room_id = "c#2", .members = {{"a"}, {"b"}}}, {"cohort lobby c#2", "members: a, b"}},
      {{.room_id = "c"}, {"thread lobby c", "members: (just you)"}},
      {{.room_id = "#4", .recent = {W::FocusChanged{}}}, {"thread lobby #4", "members: (just you)", ""}},
      {{.room_id = "#4", .recent = {chat("yo")}}, {"thread lobby #4", "members: (just you)", "", "[#1|alice] yo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lobbies::lobby_current_lines(resp::LobbyCurrent{c.lobby}), c.want);
}

}  // namespace
}  // namespace tosk_cli::render
