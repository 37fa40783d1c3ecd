// The inbox and receive commands through the dispatcher, against a daemon
// state whose inbox records are written straight into its store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "response_of.h"
#include "state_fixture.h"
#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/handlers/inbox.h"
#include "tosk_daemon/ipc/response_frames.h"
#include "tosk_ipc/envelope.h"
#include "tosk_daemon/rt/timeout.h"

namespace tosk_daemon::handlers {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::Convo;
using tosk_protocol::InboxRecord;
using tosk_protocol::cmd::RecvFilter;
using tosk_protocol::wire::WireEvent;
namespace resp = tosk_protocol::resp;
namespace cv = tosk_protocol::convo;

// A DM addressed to "me", the nick the fixture signs in with.
WireEvent dm_event(const std::string& from, const std::string& text) {
  return WireEvent(WireEvent::Dm{{from, "me", text, 1000, 0}});
}

// The room id is the number after "#", matching the conversation key chat() files it under.
WireEvent room_chat_event(std::int64_t room, const std::string& from, const std::string& text) {
  return WireEvent(WireEvent::PeerMessage{{"#" + std::to_string(room), "", from, text, 1000, 0}});
}

// Every record goes over relay_sealed, which the summary test reads back as the message transport.
InboxRecord inbox_rec(Convo convo, const std::string& from, WireEvent event, std::uint32_t flags = 0) {
  tosk_protocol::Provenance prov{.from = from, .transport = tosk_protocol::TransportKind::relay_sealed};
  return InboxRecord::make(0, 5000, std::move(convo), std::move(prov), flags, std::move(event));
}

class InboxHandlers : public state::testing::StateFixture {
 protected:
  void SetUp() override {
    tosk_config::Config cfg;
    // A nick makes the inbox partition open, and "me" is the word the mention tests look for.
    cfg.nick = "me";
    make_state(cfg);
    ASSERT_TRUE(st->inbox());
  }

  // Appends a record and returns its sequence number.
  std::uint64_t put(InboxRecord r) {
    // append yields an expected optional number; a missing or zero number fails the test, and
    // put() then returns 0.
    auto seq = st->inbox()->append(std::move(r));
    EXPECT_TRUE(seq && *seq);
    return seq && *seq ? **seq : 0;
  }
  // dm() defaults to flags 1 and chat() to 0. The tests pass flags 2 where a line should count as
  // a mention; the summary test shows the mention count follows that bit.
  std::uint64_t dm(const std::string& from, const std::string& text, std::uint32_t flags = 1) {
    return put(inbox_rec(cv::Dm{from}, from, dm_event(from, text), flags));
  }
  std::uint64_t chat(std::int64_t room, const std::string& from, const std::string& text, std::uint32_t flags = 0) {
    return put(inbox_rec(cv::Room{room}, from, room_chat_event(room, from, text), flags));
  }

  // One command through the gate and its handler, on a deadline long
  // enough for a waiting `recv`.
  dispatch::Outcome call(tosk_protocol::cmd::Cmd cmd) {
    std::optional<dispatch::Outcome> out;
    boost::asio::co_spawn(
        io,
        [&]() -> rt::Task<void> { out = co_await dispatch::run_command(st, caller::CallerCtx::trusted(), cmd); },
        boost::asio::detached);
    io.restart();
    io.run_for(30s);
    EXPECT_TRUE(out) << "no answer";
    return out.value_or(std::unexpected(cmd::CmdErr("test", "no outcome")));
  }
  template <class R>
  R answer(tosk_protocol::cmd::Cmd cmd) {
    return tosk_test::response_of<R>(call(std::move(cmd)));
  }
  tosk_protocol::RecvBatch recv(tosk_protocol::cmd::Recv cmd) { return answer<resp::Recv>(std::move(cmd)).value; }
};

std::vector<std::string> message_texts(const std::vector<tosk_protocol::InboxMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.text);
  return out;
}

// Records 1 (alice DM), 2 (#12) and 3 (the rendezvous room) are set up; the numbers in brackets
// are sequence numbers. "#1" is not widened to #12, and a bare "#" falls through to a nick. Once
// alan exists, "al" fits two DMs and names none, but the exact "alice" still wins.
TEST_F(InboxHandlers, ListOneConversationResolvesAnUnambiguousPrefixOfAnyKnownKey) {
  dm("alice", "hi from alice");
  chat(12, "carol", "in twelve");
  const std::string rdz = "rdz_" + std::string(32, 'a');
  put(inbox_rec(cv::Rendezvous{rdz}, "dave", WireEvent(WireEvent::PeerMessage{{rdz, "", "dave", "in rdz", 1000, 0}})));
  struct Case {
    std::string name;
    bool with_alan;
    std::string typed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"prefix names alice", false, "al", {"[1] alice: hi from alice"}},
      {"prefix with @ names alice", false, "@al", {"[1] alice: hi from alice"}},
      {"room numbers are never widened", false, "#1", {"no messages in #1"}},
      {"a bare hash names no numbered room", false, "#", {"no messages in @#"}},
      {"prefix names the one rendezvous room", false, "rdz", {"[3] dave: in rdz"}},
      {"longer prefix of the room id", false, "rdz_aaa", {"[3] dave: in rdz"}},
      {"exact room", false, "#12", {"[2] carol: in twelve"}},
      {"alice and alan both match", true, "al", {"no messages in @al"}},
      {"exact nick among several", true, "alice", {"[1] alice: hi from alice"}},
  };
  bool alan = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // alan is added once, before the first case that needs him, so the cases after it also see
    // him; the order of cases matters.
    if (c.with_alan && !alan) {
      dm("alan", "hi from alan");
      alan = true;
    }
    auto out = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{.convo = c.typed});
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_TRUE(out.unread.empty());
  }
}

TEST_F(InboxHandlers, ListOneConversationStartsAtSinceSeqOrTheCursorAndEscapesPeerText) {
  dm("bob", "one");
  dm("bob", "two\x1b[2J");
  dm("bob", "three");
  // The default consumer has read records 1 and 2.
  st->inbox()->ack("default", 2);
  auto all = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{.convo = "bob"});
  EXPECT_EQ(message_texts(all.messages), (std::vector<std::string>{"one", "two\x1b[2J", "three"}));
  ASSERT_EQ(all.lines.size(), 3u);
  // The escape byte is kept in the message text but kept out of the display line.
  EXPECT_EQ(all.lines[1].find('\x1b'), std::string::npos) << "a peer's escape sequence reached a line";
  EXPECT_EQ(all.cursor, 3u);

  auto unread = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{.convo = "bob", .unread_only = true});
  EXPECT_EQ(message_texts(unread.messages), std::vector<std::string>{"three"});

  auto since = answer<resp::InboxList>(
      tosk_protocol::cmd::InboxList{.convo = "bob", .unread_only = true, .limit = 1, .since_seq = 0});
  // An explicit since_seq overrides the consumer's cursor even with unread_only; limit 1 then
  // stops at record 1, which becomes the reported cursor.
  EXPECT_EQ(message_texts(since.messages), std::vector<std::string>{"one"}) << "since_seq 0 wins over the cursor";
  EXPECT_EQ(since.cursor, 1u);

  auto none = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{.convo = "bob", .since_seq = 3});
  EXPECT_EQ(none.lines, std::vector<std::string>{"no messages in @bob"});
  // Nothing after 3: the cursor stays at the start given.
  EXPECT_EQ(none.cursor, 3u);
  EXPECT_EQ(st->inbox()->cursor("default"), 2u) << "inbox_list never moves a cursor";
}

TEST_F(InboxHandlers, AListingCutByItsLimitSaysHowManyMoreFollowAndHowToSeeThem) {
  // bob's DMs are seq 1–55 and the #3 lines are seq 56–105; a listing without a limit shows 50.
  for (int i = 1; i <= 55; ++i) dm("bob", "m" + std::to_string(i));
  for (int i = 1; i <= 50; ++i) chat(3, "carol", "c" + std::to_string(i));
  namespace c = tosk_protocol::cmd;
  struct Case {
    std::string name;
    c::InboxList cmd;
    std::size_t shown;
    std::string last_line;  // empty: the page says nothing more
  };
  // The trailing line counts what follows and, where it can, gives a command that shows it: limit
  // 55 is the 50 shown plus 5. Consumer and unread flags are carried over. A start from since_seq
  // cannot be given on the command line, so that case gets no command. "#3" is quoted because #
  // starts a shell comment. 49 shown from 56 end at [104]. A page that reaches the last record
  // adds no line.
  const std::vector<Case> cases = {
      {"first page", c::InboxList{.convo = "@bob"}, 50, "(5 more after [50]: `tosk inbox @bob --limit 55` shows them)"},
      {"unread for a consumer", c::InboxList{.convo = "bob", .unread_only = true, .consumer = "robo"}, 50,
       "(5 more after [50]: `tosk inbox @bob --unread --consumer robo --limit 55` shows them)"},
      {"a start the command line cannot name", c::InboxList{.convo = "@bob", .limit = 10, .since_seq = 40}, 10,
       "(5 more after [50])"},
      {"a room key is quoted for the shell", c::InboxList{.convo = "#3", .limit = 49}, 49,
       "(1 more after [104]: `tosk inbox '#3' --limit 50` shows them)"},
      {"a page that holds the last record", c::InboxList{.convo = "#3"}, 50, ""},
      {"the rest", c::InboxList{.convo = "@bob", .since_seq = 50}, 5, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto out = answer<resp::InboxList>(tc.cmd);
    EXPECT_EQ(out.messages.size(), tc.shown);
    ASSERT_EQ(out.lines.size(), tc.shown + (tc.last_line.empty() ? 0 : 1));
    if (!tc.last_line.empty()) {
      EXPECT_EQ(out.lines.back(), tc.last_line);
    }
  }
}

TEST_F(InboxHandlers, ListSummaryCountsUnreadPerConversationForTheConsumer) {
  const std::string consumer_line =
      "(unread is relative to consumer '{}' — each label keeps its own cursor, advanced by `tosk wait --ack` and "
      "by reading a conversation with `tosk inbox <convo>`; pass --consumer to count against another)";
  auto line_for = [&](const std::string& who) {
    std::string l = consumer_line;
    return l.replace(l.find("{}"), 2, who);
  };
  auto empty = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{});
  EXPECT_EQ(empty.lines, (std::vector<std::string>{"no unread messages", line_for("default")}));

  // Records 1–5 in order. After mcp acknowledges 1: #4 has 2, 4, 5 unread with two mentions (flags
  // 2); bob has 3 unread with one mention (flags 3 carries the same bit).
  dm("bob", "b1", 1);
  chat(4, "carol", "hey me", 2);
  dm("bob", "b2", 3);
  chat(4, "carol", "more", 2);
  chat(4, "dan", "not you", 0);
  st->inbox()->ack("mcp", 1);
  auto out = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{.limit = 2, .consumer = "mcp"});
  EXPECT_EQ(out.lines, (std::vector<std::string>{"#4  3 unread · 2 mentions", "@bob  1 unread · 1 mention",
                                                 line_for("mcp")}));
  ASSERT_EQ(out.unread.size(), 2u);
  EXPECT_EQ(out.unread[0], tosk_protocol::InboxUnread::of("#4", 3, 2));
  // limit 2 yields records 2 and 3; the reported cursor is 5, the last record, not the last one
  // shown.
  EXPECT_EQ(message_texts(out.messages), (std::vector<std::string>{"hey me", "b2"})) << "after the cursor, limited";
  EXPECT_EQ(out.cursor, 5u);
  EXPECT_EQ(out.messages[0].convo, "#4");
  EXPECT_TRUE(out.messages[0].mention);
  EXPECT_EQ(out.messages[0].transport, "relay_sealed");
}

// What the user said comes back from rooms and lobbies; it is never unread
// for them, never a mention of them, and no wait ends on it.
TEST_F(InboxHandlers, OwnLinesAreNeitherUnreadNorMentionsNorWaitedFor) {
  tosk_protocol::Provenance own{.from = "me", .transport = tosk_protocol::TransportKind::relay_plain};
  tosk_protocol::Provenance carol{.from = "carol", .transport = tosk_protocol::TransportKind::relay_plain};
  // Record 1: the author's own line, though it contains "me".
  auto mine = st->record_inbound(room_chat_event(4, "me", "hi all, me here"), own);
  EXPECT_FALSE(mine.mention) << "filed as a mention of its own author";
  auto theirs = st->record_inbound(room_chat_event(4, "carol", "hey me"), carol);
  EXPECT_TRUE(theirs.mention);
  // A line filed before, flagged as a mention, under another spelling.
  chat(4, " ME", "me again", 2);

  auto out = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{});
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0], "#4  1 unread · 1 mention");
  EXPECT_EQ(message_texts(recv({}).messages), std::vector<std::string>{"hey me"});
  // Only own lines after the cursor: the wait runs out empty.
  st->inbox()->ack("default", 3);
  chat(4, "me", "one more", 0);
  // Record 4 is the only one after the cursor and is the user's own, so the 300 ms wait ends
  // empty.
  auto waited = recv({.wait_ms = 300});
  EXPECT_TRUE(waited.messages.empty());
}

TEST_F(InboxHandlers, AckClampsToTheHighestSequenceAndNeverMovesBack) {
  dm("bob", "1");
  dm("bob", "2");
  auto far = answer<resp::InboxAcked>(tosk_protocol::cmd::InboxAck{.through_seq = 1'000'000'000});
  // Acknowledging far past the end clamps to 2, the highest sequence so far, so record 3, added
  // next, stays unread.
  EXPECT_EQ(far, (resp::InboxAcked{"default", 2}));
  // A record that arrives later is still unread.
  dm("bob", "3");
  EXPECT_EQ(message_texts(recv({}).messages), std::vector<std::string>{"3"});
  auto back = answer<resp::InboxAcked>(tosk_protocol::cmd::InboxAck{.consumer = "default", .through_seq = 1});
  // Acknowledging back to 1 leaves the cursor at 2.
  EXPECT_EQ(back.cursor, 2u);
}

// What the cursor book cannot keep is refused with a code a caller can act
// on, and nothing moves; a mark of a conversation the inbox holds, named by
// a prefix as a listing names it, still goes through.
TEST_F(InboxHandlers, CursorCommandsRefuseWhatTheInboxCannotKeep) {
  namespace c = tosk_protocol::cmd;
  dm("alice", "1");
  const std::string long_name(200, 'n');
  const std::vector<std::pair<c::Cmd, std::string>> cases = {
      {c::InboxMark{.consumer = "agent", .convo = "@nobody", .through_seq = 1}, "unknown_convo"},
      {c::InboxMark{.consumer = long_name, .convo = "@alice", .through_seq = 1}, "bad_consumer"},
      {c::InboxAck{.consumer = "agent\x1f" "default\x1f@alice", .through_seq = 1}, "bad_consumer"},
      {c::InboxAck{.consumer = long_name, .through_seq = 1}, "bad_consumer"},
      {c::Recv{.consumer = long_name}, "bad_consumer"},
      {c::Recv{.consumer = long_name, .wait_ms = 50, .ack = true}, "bad_consumer"},
      {c::InboxMark{.consumer = "agent", .convo = "al", .through_seq = 1}, "ok"},
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(std::string(cmd.name()) + " " + want);
    const auto out = call(cmd);
    EXPECT_EQ(out ? "ok" : out.error().code, want) << (out ? "" : out.error().message);
  }
  // Only the accepted mark moved anything: agent is at 1; the refused consumers and default stay
  // at 0.
  EXPECT_EQ(st->inbox()->cursor("agent"), 1u);
  EXPECT_EQ(st->inbox()->cursor(long_name), 0u);
  EXPECT_EQ(st->inbox()->cursor("default"), 0u);
}

TEST_F(InboxHandlers, RecvForMeReadsPastManyOtherRecordsToTheMention) {
  for (int i = 0; i < 60; ++i) chat(7, "crowd", "noise " + std::to_string(i));
  const auto hit = chat(7, "carol", "hello me", 2);
  chat(7, "crowd", "after");
  // Records 1–60 are noise, 61 is the mention and 62 follows. The filter reads past all 60
  // although max is 5. more is false because only record 62, which does not match, follows. The
  // acknowledgement stops at 61, not 62.
  auto got = recv({.filter = RecvFilter::for_me, .max = 5, .ack = true});
  EXPECT_EQ(message_texts(got.messages), std::vector<std::string>{"hello me"});
  EXPECT_EQ(got.cursor, hit);
  EXPECT_FALSE(got.more) << "only non-matching records follow";
  EXPECT_EQ(st->inbox()->cursor("default"), hit);

  // Nothing matches after it: no messages, the cursor where it was, nothing acknowledged.
  auto none = recv({.filter = RecvFilter::for_me, .ack = true});
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.cursor, hit);
  EXPECT_FALSE(none.more);
  EXPECT_EQ(st->inbox()->cursor("default"), hit);
}

TEST_F(InboxHandlers, RecvFiltersBatchesAndMore) {
  dm("bob", "d1");                                                    // 1
  chat(3, "carol", "r1");                                             // 2
  put(inbox_rec(cv::CohortBoard{9}, "dan", dm_event("dan", "board1")));  // 3
  dm("bob", "d2");                                                    // 4
  put(inbox_rec(cv::CohortBoard{9}, "dan", dm_event("dan", "board2")));  // 5
  struct Case {
    std::string name;
    tosk_protocol::cmd::Recv cmd;
    std::vector<std::string> want;
    std::uint64_t cursor;
    bool more;
  };
  // The board records hold DM events, yet the dm filter skips them, so filters go by conversation
  // kind. The reported cursor is the last record returned, or the start when nothing matches. more
  // counts only matching records: one dm with d2 still ahead gives true.
  const std::vector<Case> cases = {
      {"all, two of five", {.max = 2}, {"d1", "r1"}, 2, true},
      {"dm only", {.filter = RecvFilter::dm}, {"d1", "d2"}, 4, false},
      {"one dm, more counts matches", {.filter = RecvFilter::dm, .max = 1}, {"d1"}, 1, true},
      {"board", {.filter = RecvFilter::board, .max = 1}, {"board1"}, 3, true},
      {"from a cursor", {.cursor = 4}, {"board2"}, 5, false},
      {"one conversation", {.convo = "#3"}, {"r1"}, 2, false},
      {"a conversation with nothing", {.convo = "@zed"}, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = recv(c.cmd);
    EXPECT_EQ(message_texts(got.messages), c.want);
    EXPECT_EQ(got.cursor, c.cursor);
    EXPECT_EQ(got.more, c.more);
  }
  EXPECT_EQ(st->inbox()->cursor("default"), 0u) << "nothing asked to acknowledge";
}

TEST_F(InboxHandlers, RecvOfLongRecordsFitsOneFrameAndAcknowledgesOnlyWhatItReturned) {
  // Thirty records of 100 KiB: three times what one answer frame holds.
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) {
    texts.push_back(std::string(100 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i));
    dm("bob", texts.back());
  }
  std::vector<std::string> got_all;
  for (int round = 0; round < 30; ++round) {
    // Each round asks for up to 50 and acknowledges. frame_bytes must succeed on the wrapped
    // answer, so each batch has to fit one frame.
    const auto out = call(tosk_protocol::cmd::Recv{.max = 50, .ack = true});
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(ipc::frame_bytes(tosk_ipc::IpcFrame{tosk_ipc::IpcFrame::Response{
        tosk_ipc::IpcResponse::success("r1", *out)}}))
        << "answer larger than one frame";
    const auto batch = tosk_test::response_of<resp::Recv>(out).value;
    if (batch.messages.empty()) break;
    // The batch is cut before all 30 records. The cursor is the last record returned, the
    // acknowledgement stops there, and more is true until 30 is reached.
    EXPECT_LT(batch.messages.size(), 30u);
    EXPECT_EQ(batch.cursor, batch.messages.back().seq);
    EXPECT_EQ(st->inbox()->cursor("default"), batch.cursor) << "acknowledged past what was returned";
    EXPECT_EQ(batch.more, batch.cursor < 30);
    for (const auto& m : batch.messages) got_all.push_back(m.text);
  }
  // Together the rounds return every text once, in order; none is lost or repeated between
  // batches.
  EXPECT_EQ(got_all, texts);
}

TEST_F(InboxHandlers, ListingsOfLongPeerTextsStillFitOneFrame) {
  // Two 600 kB direct messages and two 600 kB lobby lines: each listing
  // holding both would outgrow the 1 MiB frame.
  const std::string first(600 * 1024, 'f');
  const std::string second(600 * 1024, 's');
  const auto now = tosk_protocol::now_ms();
  for (const auto* text : {&first, &second}) {
    dm("bob", *text);
    // Each text goes both into the store and into the backlog, under @bob and under #7, so every
    // listing command has two oversized items.
    st->backlog.push("@bob", tosk_protocol::EventRecord::relayed(dm_event("bob", *text), now, "bob",
                                                                 tosk_protocol::TransportKind::relay_sealed));
    st->backlog.push("#7", tosk_protocol::EventRecord::relayed(room_chat_event(7, "bob", *text), now, "bob",
                                                               tosk_protocol::TransportKind::relay_plain));
  }
  namespace c = tosk_protocol::cmd;
  const std::vector<std::pair<std::string, c::Cmd>> cases = {
      {"snapshot", c::Snapshot{}},
      {"events_snapshot", c::EventsSnapshot{}},
      {"inbox", c::Inbox{}},
      {"inbox_list", c::InboxList{}},
      {"inbox_list @bob", c::InboxList{.convo = "@bob"}},
      {"room_messages", c::RoomMessages{"#7"}},
      {"recv", c::Recv{}},
  };
  // Every command must produce an answer that frame_bytes accepts.
  for (const auto& [what, cmd] : cases) {
    const auto out = call(cmd);
    ASSERT_TRUE(out.has_value()) << what;
    EXPECT_TRUE(ipc::frame_bytes(tosk_ipc::IpcFrame{tosk_ipc::IpcFrame::Response{
        tosk_ipc::IpcResponse::success("r1", *out)}}))
        << what << ": answer larger than one frame";
  }

  // Event lists keep the newest and say what they left out.
  // The snapshot's two conversations cannot both keep their newest 600 kB
  // line in one frame: what was left out is said in a notice.
  const auto snap = answer<resp::Snapshot>(c::Snapshot{}).value;
  std::size_t trimmed_notices = 0;
  for (const auto& [key, events] : snap.recent) {
    for (const auto& e : events) {
      const auto* sys = e.get_if<WireEvent::System>();
      // Adds one for each event that is a System notice with the answer_trimmed code.
      trimmed_notices += sys != nullptr && sys->value.code == "answer_trimmed";
    }
  }
  EXPECT_GE(trimmed_notices, 1u);
  const auto notice = WireEvent(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info(
      "answer_trimmed", "1 older event left out: the answer must fit one 1 MiB frame")});
  const auto room = answer<resp::RoomMessages>(c::RoomMessages{"#7"});
  ASSERT_EQ(room.messages.size(), 2u);
  // The room listing keeps the newer line and puts a notice with the count left out in place of
  // the older one.
  EXPECT_EQ(room.messages[0], notice);
  EXPECT_EQ(room.messages[1], room_chat_event(7, "bob", second));

  // The summary clips the latest text.
  const auto inbox = answer<resp::Inbox>(c::Inbox{});
  for (const auto& e : inbox.entries) {
    EXPECT_LT(e.text.size(), 20'000u);
    // Each summary entry is clipped under 20 000 bytes and ends with a marker giving how many
    // bytes were cut.
    EXPECT_NE(e.text.find("more bytes]"), std::string::npos);
  }

  // One conversation pages: each page ends early, says so, and its cursor
  // leads to the next message, whole.
  std::vector<std::string> texts;
  std::optional<std::uint64_t> since;
  // Each page holds one whole message; its cursor, passed back as since_seq, leads to the next.
  // Four pages are more than the two records need, and an empty page ends the loop.
  for (int page = 0; page < 4; ++page) {
    const auto list = answer<resp::InboxList>(c::InboxList{.convo = "@bob", .since_seq = since});
    if (list.messages.empty()) break;
    ASSERT_EQ(list.messages.size(), 1u);
    texts.push_back(list.messages[0].text);
    EXPECT_EQ(list.cursor, list.messages[0].seq);
    EXPECT_LT(list.lines[0].size(), 5000u) << "the display line is clipped";
    if (texts.size() == 1) {
      ASSERT_EQ(list.lines.size(), 2u);
      EXPECT_EQ(list.lines[1], "(the page ends early at [1] to fit one frame; 1 more after it)");
    }
    since = list.cursor;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{first, second}));
}

TEST_F(InboxHandlers, RecvWaitEndsEmptyAfterTheWaitAndWakesForAMatch) {
  dm("bob", "old");
  // The default consumer has read record 1.
  st->inbox()->ack("default", 1);
  const auto start = std::chrono::steady_clock::now();
  auto empty = recv({.wait_ms = 5000});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.cursor, 1u);
  // With nothing new, the wait runs its full 5 s and keeps the cursor at 1.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);

  // A dropped record does not end the wait; the mention after it does.
  boost::asio::co_spawn(
      io,
      [this]() -> rt::Task<void> {
        (void)co_await rt::sleep_for(50ms);
        // Record 2, from a crowd and not a mention, does not wake a for_me wait.
        chat(2, "crowd", "noise");
        (void)co_await rt::sleep_for(50ms);
        chat(2, "carol", "me?", 2);
      },
      boost::asio::detached);
  auto woke = recv({.filter = RecvFilter::for_me, .wait_ms = 20000});
  EXPECT_EQ(message_texts(woke.messages), std::vector<std::string>{"me?"});
  // Record 3, flagged as a mention, ends the wait; the cursor moves to it.
  EXPECT_EQ(woke.cursor, 3u);
}

// A daemon that learns its nick mid-wait (sign-in) files into that nick's
// partition: the wait follows it, from that partition's own cursor.
TEST_F(InboxHandlers, RecvWaitFollowsANickChangeToItsPartition) {
  dm("bob", "before");
  st->inbox()->ack("default", 1);
  boost::asio::co_spawn(
      io,
      [this]() -> rt::Task<void> {
        (void)co_await rt::sleep_for(50ms);
        // The nick change makes st->inbox() the new "alice" partition, with its own numbering and
        // cursors.
        st->update_cfg([](tosk_config::Config& c) { c.set_nick("alice"); });
        (void)co_await rt::sleep_for(50ms);
        dm("carol", "after sign-in");
      },
      boost::asio::detached);
  auto got = recv({.wait_ms = 20000, .ack = true});
  EXPECT_EQ(message_texts(got.messages), std::vector<std::string>{"after sign-in"});
  // The new partition numbers its first record 1, so the cursor and acknowledgement are 1 there,
  // not 2 after the old partition's record.
  EXPECT_EQ(got.cursor, 1u);
  EXPECT_EQ(st->inbox()->cursor("default"), 1u) << "acknowledged in the partition it came from";
}

TEST_F(InboxHandlers, InboxShowsTheNewestLineOfEachConversation) {
  auto empty = answer<resp::Inbox>(tosk_protocol::cmd::Inbox{});
  // The summary is fed from the backlog, not the store: with an empty backlog it says nothing is
  // recent.
  EXPECT_EQ(empty.lines, std::vector<std::string>{"no recent inbound messages"});
  EXPECT_TRUE(empty.entries.empty());

  const auto now = tosk_protocol::now_ms();
  st->backlog.push("@bob", tosk_protocol::EventRecord::relayed(dm_event("bob", "first"), now, "bob",
                                                               tosk_protocol::TransportKind::relay_sealed));
  st->backlog.push("@bob", tosk_protocol::EventRecord::relayed(dm_event("bob", "latest"), now, "bob",
                                                               tosk_protocol::TransportKind::relay_sealed));
  auto out = answer<resp::Inbox>(tosk_protocol::cmd::Inbox{});
  // Two pushes under one key give a single line and a single entry, holding the newer text.
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.lines[0].starts_with("[@bob] ")) << out.lines[0];
  EXPECT_NE(out.lines[0].find("latest"), std::string::npos) << out.lines[0];
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries[0].key, "@bob");
  EXPECT_EQ(out.entries[0].text, "latest");
  EXPECT_EQ(out.entries[0].kind, "dm");
}

class NoInbox : public InboxHandlers {
 protected:
  void SetUp() override {
    tosk_config::Config cfg;
    cfg.nick = "not a nick!";  // names no partition
    make_state(cfg);
    ASSERT_FALSE(st->inbox());
  }
};

TEST_F(NoInbox, ListAnswersAndTheOthersFail) {
  auto list = answer<resp::InboxList>(tosk_protocol::cmd::InboxList{});
  // Without a partition, a listing still answers, with one "inbox unavailable" line, an empty
  // cursor of 0 and no messages.
  EXPECT_EQ(list, (resp::InboxList{{"inbox unavailable"}, {}, {}, 0}));
  // Acknowledging and receiving fail with inbox_unavailable; a recv with a wait fails at once too.
  for (tosk_protocol::cmd::Cmd cmd : {tosk_protocol::cmd::Cmd(tosk_protocol::cmd::InboxAck{.through_seq = 1}),
                                      tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Recv{.wait_ms = 1000})}) {
    auto out = call(cmd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "inbox_unavailable");
    EXPECT_EQ(out.error().message, "inbox unavailable");
  }
}

}  // namespace
}  // namespace tosk_daemon::handlers
