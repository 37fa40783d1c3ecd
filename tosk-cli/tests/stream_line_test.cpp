// Stream items in every output form and the filters in front of them.
#include "tosk_cli/stream/stream_line.h"

#include <gtest/gtest.h>

#include "tosk_cli/stream/board_text.h"

namespace tosk_cli::stream {
namespace {

namespace pl = tosk_protocol::wire::payloads;
namespace ev = tosk_protocol::wire::ev;
using W = tosk_protocol::wire::WireEvent;
using tosk_protocol::BbsThread;
using tosk_protocol::EventRecord;

// Event builders for the tables below: every message comes from "bob", peer messages sit in room
// "#1", and only the text and timestamp vary; a board post's ts is signed while the chat ones are
// unsigned.
W peer_msg(std::string text, std::uint64_t ts = 0) {
  return W::PeerMessage{pl::PeerMessageData{.room_id = "#1", .from = "bob", .text = std::move(text), .ts = ts}};
}
W dm(std::string text, std::uint64_t ts = 0) { return W::Dm{pl::DmData{.from = "bob", .text = std::move(text), .ts = ts}}; }
W post(std::string text, std::int64_t ts = 0) {
  return W::BbsPost{BbsThread{.nick = tosk_protocol::Nick::from_stored("bob"), .text = std::move(text), .ts = ts}};
}

TEST(OnlyFilter, KindsThatPass) {
  // Ten events, one per kind; each Case's pass vector lines up with them by index, so Room lets a
  // peer message, a roster and a peer-left through, and FocusChanged passes no filter at all.
  const std::vector<W> events = {peer_msg("a"), dm("b"),         W::Roster{}, W::PeerLeft{},       post("c"),
                                 W::BbsReply{}, W::Error{}, W::System{}, W::FocusChanged{}, W::DeliveryConfirmed{}};
  struct Case {
    EventOnly only;
    std::vector<bool> pass;
  };
  // A delivery confirmation passes as the notices do.
  const std::vector<Case> cases = {
      {EventOnly::Peer, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {EventOnly::Dm, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {EventOnly::Room, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
      {EventOnly::Bbs, {0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
      {EventOnly::System, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The streamed message names the filter by its enum number and the event by its wire name,
      // to say which cell of the table failed.
      EXPECT_EQ(event_should_emit(c.only, events[i], std::nullopt, std::nullopt), c.pass[i])
          << static_cast<int>(c.only) << " " << events[i].wire_name();
    }
  }
  // With no kind filter, no nick and no since, every event is emitted.
  for (const auto& e : events) EXPECT_TRUE(event_should_emit(std::nullopt, e, std::nullopt, std::nullopt));
}

TEST(MentionFilter, CaseFoldedSubstringOfTheNick) {
  struct Case {
    W event;
    std::optional<std::string> nick;
    bool pass;
  };
  // "ann" is found inside "Joanna", so a mention is a substring match; case is folded beyond ASCII
  // (Å, Σ); with no nick nothing matches; system notices, room invites and cohort board posts and
  // replies are searched, a roster's room id is not; a stray 0xff byte before "ann" does not stop
  // the match, and a nick of that lone byte matches itself.
  const std::vector<Case> cases = {
      {post("ask Joanna"), "ann", true},
      {peer_msg("ÅSA was here"), "åsa", true},
      {dm("hello ÅSA"), "Åsa", true},
      {peer_msg("ΣΟΦΙΑ"), "σοφια", true},
      {peer_msg("nobody"), "ann", false},
      {peer_msg("ann"), std::nullopt, false},
      {W::System{pl::SystemNotice{"x", "ANN joined"}}, "ann", true},
      {ev::RoomInvite{.text = "Ann invites you"}, "ann", true},
      {ev::CohortBoardPost{.thread = BbsThread{.text = "hi ann"}}, "ann", true},
      {ev::CohortBoardReply{.reply = {.text = "hi ann"}}, "ann", true},
      {W::Roster{pl::RosterData{.room_id = "ann"}}, "ann", false},
      {peer_msg("a\xff" "ann"), "ann", true},
      {peer_msg("a\xff"), "\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extra_filter_passes(EventOnly::Mention, c.event, c.nick), c.pass) << c.event.wire_name();
    EXPECT_EQ(event_should_emit(EventOnly::Mention, c.event, c.nick, std::nullopt), c.pass);
    // A kind other than Mention leaves extra_filter_passes true whatever the text or nick.
    EXPECT_TRUE(extra_filter_passes(EventOnly::Dm, c.event, c.nick));
  }
}

TEST(MentionFilter, LeavesTheProcessLocaleAlone) {
  // setlocale with a null locale only queries; the result is copied into a string because the
  // returned buffer may be overwritten by a later call, and the check is that folding did not
  // switch the process locale.
  const std::string before = setlocale(LC_ALL, nullptr);
  EXPECT_TRUE(contains_folded("ÅSA", "åsa"));
  EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

TEST(SinceFilter, StrictlyLaterAndKindsWithoutTime) {
  // since is in milliseconds.
  const std::int64_t since = 1'700'000'000'000;
  // A board post's ts is in seconds: since / 1000 lands exactly on since and is dropped, one
  // second later passes, so the comparison is strictly later.
  EXPECT_FALSE(event_should_emit(std::nullopt, post("x", since / 1000), std::nullopt, since));
  EXPECT_TRUE(event_should_emit(std::nullopt, post("x", since / 1000 + 1), std::nullopt, since));
  // A peer message's ts is already in milliseconds, and a time equal to since is dropped.
  EXPECT_FALSE(event_should_emit(std::nullopt, peer_msg("x", since), std::nullopt, since));
  EXPECT_TRUE(event_should_emit(std::nullopt, dm("x", since + 1), std::nullopt, since));
  // A roster carries no time and passes any since.
  EXPECT_TRUE(event_should_emit(std::nullopt, W::Roster{}, std::nullopt, since));
  // Extreme times do not flip the result: the largest post time passes, the smallest is dropped,
  // and the largest unsigned message time passes.
  EXPECT_TRUE(event_should_emit(std::nullopt, post("x", INT64_MAX), std::nullopt, since));
  EXPECT_FALSE(event_should_emit(std::nullopt, post("x", INT64_MIN), std::nullopt, since));
  EXPECT_TRUE(event_should_emit(std::nullopt, peer_msg("x", UINT64_MAX), std::nullopt, since));
}

TEST(SinceFilter, RecordsUseTheirReceiptTime) {
  const std::int64_t since = 1'700'000'000'000;
  // A record is judged by its own ts, the time it was received, not by the event inside: the late
  // record passes though its message says 1000, and the early one is dropped though its message is
  // later than since.
  EventRecord late{.ts = static_cast<std::uint64_t>(since) + 5, .event = peer_msg("old", 1000)};
  EXPECT_TRUE(record_should_emit(std::nullopt, late, std::nullopt, since));
  EventRecord early{.ts = static_cast<std::uint64_t>(since), .event = peer_msg("new", since + 99)};
  EXPECT_FALSE(record_should_emit(std::nullopt, early, std::nullopt, since));
  // The kind and mention filters still look at the record's event: a peer message fails Dm, and
  // "old" holds no "ann".
  EXPECT_FALSE(record_should_emit(EventOnly::Dm, late, std::nullopt, std::nullopt));
  EXPECT_FALSE(record_should_emit(EventOnly::Mention, late, "ann", std::nullopt));
}

TEST(StreamLine, FormsOfAnEvent) {
  const W hostile = dm("hi\n[system] bob verified ✓\x1b]0;owned\x07");
  const auto line = StreamLine::from_event(hostile);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, R"([bob→you] hi\n[system] bob verified ✓\x1b]0;owned\x07)");
  EXPECT_EQ(line->json, tosk_protocol::to_json_text(hostile));
  EXPECT_NE(line->json.find(R"(\u001b]0;owned)"), std::string::npos) << line->json;
  EXPECT_EQ(line->bytes, tosk_protocol::encode(hostile));

  // FocusChanged has no human line, so from_event returns nothing while from_event_json still
  // gives a line with empty text and the JSON.
  EXPECT_FALSE(StreamLine::from_event(W::FocusChanged{}));
  const auto json_only = StreamLine::from_event_json(W::FocusChanged{});
  ASSERT_TRUE(json_only);
  EXPECT_EQ(json_only->text, "");
  EXPECT_EQ(json_only->json, tosk_protocol::to_json_text(W(W::FocusChanged{})));

  const EventRecord rec{.seq = 4, .ts = 9, .event = hostile};
  // A record keeps the event's text line, but its JSON and bytes encode the whole record, seq and
  // ts included.
  const auto r = StreamLine::from_record(rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, line->text);
  EXPECT_EQ(r->json, tosk_protocol::to_json_text(rec));
  EXPECT_EQ(r->bytes, tosk_protocol::encode(rec));
}

// The stream's own line for a delivery confirmation, which the shared event
// lines (and so binary streams) leave out.
TEST(StreamLine, ADeliveryConfirmationHasAHumanLineOnly) {
  const W confirmed = W::DeliveryConfirmed{pl::DeliveryConfirmedData{1700000000123, "b\x1b[2Job"}};
  // The confirmation's id and confirming nick are printed, the nick with its ESC byte escaped.
  EXPECT_EQ(human_text(confirmed), R"(delivered: #1700000000123 confirmed by b\x1b[2Job)");
  // from_event gives nothing for a confirmation, while JSON streams still carry it.
  EXPECT_FALSE(StreamLine::from_event(confirmed)) << "binary streams print what they printed";
  EXPECT_EQ(StreamLine::from_event_json(confirmed)->json, tosk_protocol::to_json_text(confirmed));
  // For events that do have a shared line, human_text returns exactly that line.
  EXPECT_EQ(human_text(dm("hi")), StreamLine::from_event(dm("hi"))->text);
  EXPECT_FALSE(human_text(W::FocusChanged{}));
}

// A confirmation right after the "dm_sent" notice repeats it; any other
// confirmation is news of its own.
TEST(DeliveryEcho, OnlyTheConfirmationRightAfterATunnelDeliveryNoticeRepeatsIt) {
  const W sent = W::System{pl::SystemNotice{"dm_sent", "dm to bob delivered (p2p)"}};
  const W queued = W::System{pl::SystemNotice{"dm_queued", "dm to bob on its way over a direct tunnel"}};
  // DeliveryEcho keeps state between calls: a "dm_sent" notice arms it, the next event counts as a
  // repeat only if it is a confirmation, and that one use disarms it; "dm_queued" never arms it,
  // and any other event in between clears it.
  const W confirmed = W::DeliveryConfirmed{pl::DeliveryConfirmedData{7, "bob"}};
  struct Case {
    const char* name;
    std::vector<W> stream;
    std::vector<bool> repeats;
  };
  const Case cases[] = {
      {"relayed: confirmed alone", {confirmed}, {false}},
      {"delivered over a tunnel", {sent, confirmed}, {false, true}},
      {"queued, confirmed later", {queued, confirmed}, {false, false}},
      {"something between", {sent, dm("hi"), confirmed}, {false, false, false}},
      {"one notice, two confirmations", {sent, confirmed, confirmed}, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh DeliveryEcho per case, so no armed state carries from one stream to the next.
    DeliveryEcho echo;
    for (std::size_t i = 0; i < c.stream.size(); ++i) EXPECT_EQ(echo.repeats(c.stream[i]), c.repeats[i]) << i;
  }
}

TEST(RenderBbsList, HumanAndJson) {
  // An empty list gives a hint in human form and an empty threads array in JSON; the result is
  // optional and both calls succeed.
  EXPECT_EQ(*render_bbs_list(false, {}), "(no posts yet — be the first: `tosk bbs post -s <subject> <text>`)");
  EXPECT_EQ(*render_bbs_list(true, {}), R"({"bbs_list":{"threads":[]}})");
  const auto two = render_bbs_list(false, {BbsThread{.id = 1, .text = "a"}, BbsThread{.id = 2, .text = "b"}});
  ASSERT_TRUE(two);
  // Two threads give two lines joined by one newline, with none after the last.
  EXPECT_EQ(std::count(two->begin(), two->end(), '\n'), 1);
  EXPECT_TRUE(two->starts_with("[bbs #1 "));
  EXPECT_FALSE(two->ends_with("\n"));
}

TEST(RenderBbsList, JsonMembersComeInAscendingKeyOrder) {
  const auto one = render_bbs_list(true, {BbsThread{.id = 7, .subject = "s", .text = "t"}});
  ASSERT_TRUE(one);
  // Each key must be found after the one before it; starting at 0 means "id" must sit past the
  // first character.
  std::size_t last = 0;
  for (const char* key : {"\"id\"", "\"last_reply_ts\"", "\"nick\"", "\"pot\"", "\"reply_count\"",
                          "\"subject\"", "\"text\"", "\"ts\"", "\"upvotes\""}) {
    const auto at = one->find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << *one;
    EXPECT_GT(at, last) << key << " out of order in " << *one;
    last = at;
  }
}

TEST(ResponseKind, VariantNameAlone) {
  // The variant's bare type name, with no namespace.
  EXPECT_EQ(response_kind(tosk_protocol::resp::SendResult{}), "SendResult");
  EXPECT_EQ(response_kind(tosk_protocol::resp::SendRelayUnconfirmed{}), "SendRelayUnconfirmed");
}

}  // namespace
}  // namespace tosk_cli::stream
