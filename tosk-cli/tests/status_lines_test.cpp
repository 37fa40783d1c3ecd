// Status, snapshot and dashboard lines, and the delivery sentences.
#include "tosk_cli/render/status_lines.h"

#include <gtest/gtest.h>

#include "tosk_view/testing/golden.h"

namespace tosk_cli::render {
namespace {

using tosk_protocol::CmdResponse;
using tosk_protocol::FocusTarget;
using tosk_protocol::RoomListItem;
namespace resp = tosk_protocol::resp;
namespace pl = tosk_protocol::wire::payloads;
using W = tosk_protocol::wire::WireEvent;

using tosk_view::testing::joined;

// Two rooms: one with a host and two members, one with a host and no members, so the golden text
// shows both a filled and an empty member list.
std::vector<RoomListItem> rooms() {
  return {RoomListItem{.id = "rdz_1", .host = "alice", .members = {"alice", "bob"}},
          RoomListItem{.id = "rdz_2", .host = "carol"}};
}

TEST(StatusLines, Golden) {
  // Four statuses, each rendered in turn: connected and authenticated with a room focus and a flux
  // of 1234, relay down, connected with a sign-in error, and connected with no sign-in answer yet.
  tosk_protocol::StatusResponse ok{.nick = "me", .focus = FocusTarget::of_room("rdz_1"), .rooms = rooms(),
                                   .relay = "connected", .authenticated = true, .flux = 1234};
  tosk_protocol::StatusResponse failed{.nick = "me", .relay = "down"};
  tosk_protocol::StatusResponse refused{.nick = "me", .relay = "connected", .auth_error = "e"};
  // Connected, the relay's answer to the sign-in not in yet.
  tosk_protocol::StatusResponse signing{.nick = "me", .relay = "connected"};
  // The five renderings are joined with "--" lines and compared as one string with the stored
  // golden file; the last comes from a Whoami response, so status_lines also renders a response
  // that is not a Status.
  std::string got = joined(status_lines(resp::Status{ok})) + "--\n" + joined(status_lines(resp::Status{failed})) +
                    "--\n" + joined(status_lines(resp::Status{refused})) + "--\n" +
                    joined(status_lines(resp::Status{signing})) + "--\n" + joined(status_lines(resp::Whoami{}));
  tosk_view::testing::expect_golden("status_lines.golden", got);
}

TEST(SnapshotLines, Golden) {
  // A peer focus, two rooms and two contacts; the second rendering below passes only a nick, so
  // the golden file also holds the empty snapshot.
  tosk_protocol::SnapshotResponse s{.nick = "me", .focus = FocusTarget::of_peer("bob"), .rooms = rooms(),
                                    .contacts = {"bob", "carol"}};
  // Listed by key, bytewise, whatever the counts.
  s.recent["bbs"] = {W::BbsPost{}};
  // Bytewise, '#' sorts below lowercase letters, so the keys come out as "#1", "bbs", "c#2" with
  // counts 2, 1, 3, which is neither insertion order nor count order.
  s.recent["c#2"] = {W::BbsPost{}, W::BbsPost{}, W::BbsPost{}};
  s.recent["#1"] = {W::BbsPost{}, W::BbsPost{}};
  std::string got = joined(snapshot_lines(s)) + "--\n" + joined(snapshot_lines({.nick = "me"}));
  tosk_view::testing::expect_golden("snapshot_lines.golden", got);
}

TEST(Dashboard, Golden) {
  tosk_protocol::StatusResponse st{.nick = "me", .focus = FocusTarget{}, .flux = 7};
  // Three dashboards in one golden string: online with a status (flux 7, empty focus), a room list
  // whose entry has a code, and one board line; online with a Whoami, an empty room list and no
  // board lines; and offline, which takes the nick alone.
  const CmdResponse room_list = resp::RoomList{{RoomListItem{.id = "rdz_1", .host = "alice", .code = "c0de"}}};
  std::string got = joined(dashboard_online("me", resp::Status{st}, room_list, {"[bbs #1 ⬆0 ◎0] a (1m): x"})) +
                    "--\n" + joined(dashboard_online("me", resp::Whoami{}, resp::RoomList{}, {})) + "--\n" +
                    joined(dashboard_offline("me"));
  tosk_view::testing::expect_golden("dashboard.golden", got);
}

// Signed in with a token the settings do not name, the daemon still knows
// the nick; the settings' nick (or "anon") stands in only when it says none.
TEST(DashboardOnline, NamesTheNickTheDaemonHolds) {
  // The Status nick "dan1" and flux 3 win over the "anon" argument; an empty Status and a Whoami
  // both fall back to the given nick and show "—" for the missing flux.
  const tosk_protocol::StatusResponse signed_in{.nick = "dan1", .flux = 3};
  EXPECT_EQ(dashboard_online("anon", resp::Status{signed_in}, resp::RoomList{}, {}).front(),
            "nick:    dan1  ◎ 3 flux");
  EXPECT_EQ(dashboard_online("anon", resp::Status{{}}, resp::RoomList{}, {}).front(), "nick:    anon  ◎ — flux");
  EXPECT_EQ(dashboard_online("me", resp::Whoami{}, resp::RoomList{}, {}).front(), "nick:    me  ◎ — flux");
}

TEST(DashboardOnline, NoBoardLinesGiveOneLineAfterTheHeading) {
  // A Whoami stands in the room-list slot here, so dashboard_online takes any response there; with
  // no board lines the last two lines are the "bbs:" heading and one placeholder.
  const auto lines = dashboard_online("me", resp::Whoami{}, resp::Whoami{}, {});
  ASSERT_EQ(lines.back(), "  (no posts)");
  EXPECT_EQ(lines[lines.size() - 2], "bbs:");
}

TEST(FormatFocus, RoomWinsAndEmptyIsNone) {
  EXPECT_EQ(format_focus(std::nullopt), "focus: (none)");
  // A default FocusTarget with neither room nor peer set reads the same as no focus at all.
  EXPECT_EQ(format_focus(FocusTarget{}), "focus: (none)");
  // With both a room and a peer set, the room is shown and the peer is ignored.
  EXPECT_EQ(format_focus(FocusTarget{"#1", "bob"}), "focus: room #1");
  EXPECT_EQ(format_focus(FocusTarget::of_peer("bob")), "focus: peer bob");
  // A control byte in the nick is printed as a literal \x escape, not written to the terminal raw.
  EXPECT_EQ(format_focus(FocusTarget::of_peer("b\x1b[0m")), R"(focus: peer b\x1b[0m)");
}

TEST(DeliverySentences, CountsAndTunnelState) {
  // Zero peers gets its own sentence; any other count uses the "peer(s)" form.
  EXPECT_EQ(format_delivered(0), "delivered to 0 peers (you're the only one here — wait for company)");
  EXPECT_EQ(format_delivered(1), "delivered to 1 peer(s)");
  EXPECT_EQ(format_flux_opt(std::nullopt), "—");
  // All 128 bits set prints the full decimal value, so format_flux_opt does not cut the number to
  // 64 bits.
  EXPECT_EQ(format_flux_opt(~tosk_protocol::u128{0}), "340282366920938463463374607431768211455");
  // With the flag set, zero peers means nothing left and a positive count means queued but not yet
  // acknowledged; only the opening is checked, so more text may follow. With the flag clear the
  // sentence is the plain "sent to" form.
  EXPECT_TRUE(format_p2p_handoff(0, true).starts_with("not sent — no reachable peer"));
  EXPECT_TRUE(format_p2p_handoff(2, true).starts_with("queued for 2 peer(s) — not acknowledged over the direct tunnel yet"));
  EXPECT_EQ(format_p2p_handoff(1, false), "sent to 1 peer(s)");
  EXPECT_EQ(format_acknowledged(1), "sent to 1 peer(s) — acknowledged: it is in their inbox");
}

}  // namespace
}  // namespace tosk_cli::render
