/*
 * Tests the inbox records: unread counts, messages built from wire events, receive batches and
 * each conversation's latest entry. Each has a binary codec and JSON text, and the helpers below
 * build events so the tables vary only the fields that matter.
 */
#include "tosk_protocol/records_inbox.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

namespace ev = wire::ev;
namespace pl = wire::payloads;

// A board thread from ann with id 1; only text and timestamp vary.
BbsThread thread_with(std::string text, TimestampSecs ts) {
  BbsThread t;
  t.id = 1;
  t.nick = Nick::from_stored("ann");
  t.text = std::move(text);
  t.ts = ts;
  return t;
}

BbsReply reply_with(std::string text) {
  BbsReply r;
  r.nick = Nick::from_stored("bo");
  r.text = std::move(text);
  return r;
}

wire::WireEvent chat(std::string room, std::string text) {
  return ev::PeerMessage{.value = pl::PeerMessageData{
                             .room_id = std::move(room), .from = "ann", .text = std::move(text), .ts = 1000, .msg_id = 5}};
}

wire::WireEvent room_invite() {
  return ev::RoomInvite{.room_id = "rdz_ab", .from = "cy", .name = std::nullopt, .ts = 2000, .text = "come"};
}

// cap_count saturates at 4294967295 instead of wrapping, so 4294967296 gives the maximum, not 0.
// As a varint, 300 (0x12c) is ac02: low seven bits 0x2c plus the continuation bit, then 300 >> 7 =
// 2. The capped maximum is ffffffff0f.
TEST(InboxUnread, CountsAreCappedNotWrapped) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 0}, {300, 300}, {4294967294u, 4294967294u}, {4294967295u, 4294967295u},
      {4294967296u, 4294967295u}, {5000000000u, 4294967295u}, {~0ull, 4294967295u}};
  for (const auto& [in, out] : cases) EXPECT_EQ(cap_count(in), out) << in;
  EXPECT_EQ(hex::encode(encode(InboxUnread::of("", 300, 0))), "00" "ac02" "00");
  EXPECT_EQ(hex::encode(encode(InboxUnread::of("", 5000000000u, 5000000000u))),
            "00" "ffffffff0f" "ffffffff0f");
  EXPECT_EQ(to_json_text(InboxUnread::of("@bo", 1, 2)), R"({"convo":"@bo","count":1,"mentions":2})");
}

// Each event kind gives its own text, file events a sentence built from name and destination or
// reason, and roster and member-online events an empty string.
TEST(InboxMessage, TextByEventKind) {
  const std::vector<std::pair<wire::WireEvent, std::string>> cases = {
      {chat("#3", "lobby line"), "lobby line"},
      {chat("rdz_ab", "room line"), "room line"},
      {ev::Dm{.value = {.from = "bo", .to = "ann", .text = "dm text"}}, "dm text"},
      {ev::BbsPost{.value = thread_with("thread text", 5)}, "thread text"},
      {ev::BbsReply{.value = reply_with("reply text")}, "reply text"},
      {room_invite(), "come"},
      {ev::CohortBoardPost{.cohort_id = 2, .thread = thread_with("cohort post", 5)}, "cohort post"},
      {ev::CohortBoardReply{.cohort_id = 2, .reply = reply_with("cohort reply")}, "cohort reply"},
      {ev::System{.value = {.code = "c", .msg = "notice"}}, "notice"},
      {ev::FileDone{.transfer_id = "relay-4", .name = "a.txt", .dest = "/d/a.txt"}, "file a.txt saved to /d/a.txt"},
      {ev::FileError{.transfer_id = "ab12", .reason = "not sent"}, "file ab12: not sent"},
      {ev::Roster{.value = {.room_id = "#3"}}, ""},
      {ev::LobbyMemberOnline{.value = "ann"}, ""},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(inbox_text(event), text) << event.kind_name();
}

// An invite gets kind "invite" and keeps its room id; a system notice or roster falls back to
// "message" with no room id, even with empty text.
TEST(InboxMessage, FromAStoredRecord) {
  Provenance prov{.from = "cy", .transport = TransportKind::relay_plain, .trust = Trust::known};
  auto m = InboxMessage::of(4, "rdz_ab", 77, prov, false, true, room_invite());
  EXPECT_EQ(m.kind, "invite");
  EXPECT_EQ(m.room_id, "rdz_ab");
  EXPECT_EQ(m.trust, "known");
  EXPECT_EQ(m.transport, "relay_plain");
  EXPECT_EQ(to_json_text(m),
            R"({"seq":4,"convo":"rdz_ab","from":"cy","text":"come","ts":77,"trust":"known","transport":"relay_plain","mention":false,"addressed":true,"kind":"invite","room_id":"rdz_ab"})");
  // to_json_text keeps member declaration order, while dumping the JSON value lists keys
  // alphabetically.
  EXPECT_EQ(dump_json(*to_json_value(m)),
            R"({"addressed":true,"convo":"rdz_ab","from":"cy","kind":"invite","mention":false,"room_id":"rdz_ab","seq":4,"text":"come","transport":"relay_plain","trust":"known","ts":77})");
  EXPECT_EQ(decode<InboxMessage>(encode(m)), m);

  auto n = InboxMessage::of(5, "bbs", 1, prov, true, false, ev::System{.value = {.code = "c", .msg = "hello"}});
  EXPECT_EQ(n.kind, "message");
  EXPECT_EQ(n.room_id, std::nullopt);
  EXPECT_EQ(n.text, "hello");
  auto roster = InboxMessage::of(6, "#3", 1, prov, false, false, ev::Roster{});
  EXPECT_EQ(roster.text, "");
  EXPECT_EQ(roster.kind, "message");
}

// Layout: empty message list 00, cursor 300 as ac02 and more as 01; a final byte 02 is not a bool
// and fails with bad_bool.
TEST(RecvBatch, Forms) {
  RecvBatch b{.messages = {}, .cursor = 300, .more = true};
  EXPECT_EQ(hex::encode(encode(b)), "00" "ac02" "01");
  EXPECT_EQ(to_json_text(b), R"({"messages":[],"cursor":300,"more":true})");
  auto bad = decode<RecvBatch>(*hex::decode_vec("00ac0202"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), DecodeErrc::bad_bool);
}

// The kind follows the event: chat in "#12" is lobby and in "rdz_ab" room, while replies, roster
// and cohort posts give no entry. A negative board time clamps to 0, and board and system entries
// carry msg_id 0.
TEST(InboxEntry, ByLatestEvent) {
  struct Case {
    wire::WireEvent event;
    std::optional<InboxEntry> entry;
  };
  const std::vector<Case> cases = {
      {chat("#12", "hi"), InboxEntry{"k", "ann", "hi", 1000, "lobby", "#12", 5}},
      {chat("rdz_ab", "yo"), InboxEntry{"k", "ann", "yo", 1000, "room", "rdz_ab", 5}},
      {ev::Dm{.value = {.from = "bo", .to = "ann", .text = "dm", .ts = 3000, .msg_id = 8}},
       InboxEntry{"k", "bo", "dm", 3000, "dm", std::nullopt, 8}},
      {ev::BbsPost{.value = thread_with("board", 1700000000)},
       InboxEntry{"k", "ann", "board", 1700000000, "bbs", std::nullopt, 0}},
      // A board time before the epoch does not wrap to a huge number.
      {ev::BbsPost{.value = thread_with("old", -5)}, InboxEntry{"k", "ann", "old", 0, "bbs", std::nullopt, 0}},
      {ev::System{.value = {.code = "c", .msg = "note"}}, InboxEntry{"k", "", "note", 0, "system", std::nullopt, 0}},
      {room_invite(), InboxEntry{"k", "cy", "come", 2000, "invite", "rdz_ab", 0}},
      {ev::BbsReply{.value = reply_with("r")}, std::nullopt},
      {ev::Roster{}, std::nullopt},
      {ev::CohortBoardPost{.cohort_id = 1, .thread = thread_with("c", 1)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox_entry("k", c.event), c.entry) << c.event.kind_name();
  InboxEntry e{"k", "ann", "hi", 1000, "lobby", "#12", 5};
  EXPECT_EQ(to_json_text(e),
            R"({"key":"k","from":"ann","text":"hi","ts":1000,"kind":"lobby","room_id":"#12","msg_id":5})");
  EXPECT_EQ(decode<InboxEntry>(encode(e)), e);
}

}  // namespace
}  // namespace tosk_protocol
