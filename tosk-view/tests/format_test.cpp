/*
 * Tests for the event formatter. Each wire event kind is rendered and compared with a golden file,
 * raw parts and escaping are checked, and the board, flux and error lines are tested along with
 * rel_time and abs_time at their edges. Relative times are built from the real clock, and the
 * fixture pins the time zone so clock-of-day text does not vary.
 */
#include "tosk_view/format.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "tosk_view/testing/golden.h"

namespace tosk_view::format {
namespace {

namespace wire = tosk_protocol::wire;
namespace pl = tosk_protocol::wire::payloads;
using W = wire::WireEvent;
using tosk_protocol::BbsThread;
using tosk_protocol::Flux;
using tosk_protocol::Nick;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 2023-11-14T22:13:20Z.
constexpr std::uint64_t ts_ms = 1'700'000'000'000;

// The sender is always "alice", and the text defaults to "hi".
W peer(std::string room_id, std::string label, std::uint64_t ts, std::string text = "hi") {
  return W::PeerMessage{pl::PeerMessageData{.room_id = std::move(room_id), .room_label = std::move(label),
                                            .from = "alice", .text = std::move(text), .ts = ts}};
}

// Fixed values (id 12, pot 40, 3 upvotes, 2 replies) that ThreadLines expects in its meta lines.
BbsThread thread(std::string subject, std::int64_t ts) {
  return BbsThread{.id = 12, .nick = Nick::from_stored("alice"), .subject = std::move(subject),
                   .text = "hello board", .ts = ts, .pot = Flux{"40"}, .upvotes = 3, .reply_count = 2};
}

// One event of every kind, then the edge cases; the golden file has one entry
// per event ("(none)" for a kind without a line).
std::vector<W> every_kind(std::int64_t now) {
  // 300 seconds back renders as "5m", as long as the run takes less than a minute.
  const std::int64_t five_min_ago = now - 300;
  tosk_protocol::BbsReply reply{.id = 7, .thread_id = 12, .nick = Nick::from_stored("bob"), .text = "me too",
                                .ts = five_min_ago, .pot = Flux{"0"}, .upvotes = 1};
  return {
      peer("#7", "", 0),
      peer("rdz_0123", "rdz_0123", ts_ms),
      peer("c#3", "c#3", ts_ms),
      peer("#x", "#x", ts_ms),
      peer("#7", "", UINT64_MAX),
      W::Dm{pl::DmData{.from = "bob", .text = "psst", .ts = ts_ms}},
      W::Dm{pl::DmData{.from = "bob", .text = "no time"}},
      W::Roster{pl::RosterData{.room_id = "#7"}},
      W::Roster{pl::RosterData{.room_id = "rdz_1",
                               .host = Nick::from_stored("carol"),
                               .members = {{.nick = "carol"}, {.nick = "dave"}}}},
      W::PeerLeft{pl::PeerLeftData{.room_id = "#7", .peer = "dave"}},
      W::BbsPost{thread("", five_min_ago)},
      W::BbsPost{thread("news", five_min_ago)},
      W::BbsReply{reply},
      W::BbsFlux{Flux{"1234"}},
      W::Error{tosk_protocol::ProtocolError{tosk_protocol::ProtocolErrorCode::UnknownShard, "no such room"}},
      W::System{pl::SystemNotice{"p2p_unreachable", "bob: sent over the relay"}},
      W::FocusChanged{},
      W::LobbyCurrent{},
      W::LobbyReset{},
      W::RoomList{},
      W::RelayState{},
      W::Auth{},
      W::DeliveryConfirmed{},
      W::LobbyMemberOnline{"x"},
      W::LobbyMemberOffline{"x"},
      wire::ev::FileOffer{.transfer_id = "ab12", .from = "bob", .name = "a.txt", .size_bytes = 5},
      wire::ev::FileProgress{.transfer_id = "ab12", .done_bytes = 0, .total_bytes = 0},
      wire::ev::FileProgress{.transfer_id = "ab12", .done_bytes = 512, .total_bytes = 1024},
      wire::ev::FileProgress{.transfer_id = "ab12", .done_bytes = 1023, .total_bytes = 1024},
      wire::ev::FileDone{.transfer_id = "ab12", .name = "a.txt", .dest = "/tmp/in/a.txt"},
      wire::ev::FileError{.transfer_id = "ab12", .reason = "peer cancelled"},
      wire::ev::RoomInvite{.room_id = "rdz_1", .from = "bob", .text = "bob invites you to rdz_1"},
      wire::ev::CohortBoardPost{.cohort_id = 4, .thread = thread("", five_min_ago)},
      wire::ev::CohortBoardReply{.cohort_id = 4, .reply = reply},
  };
}

class FormatTest : public ::testing::Test {
 protected:
  // AbsTime expects 22:13 for 1'700'000'000 after this call, which is the UTC reading.
  void SetUp() override { tosk_view::testing::pin_utc(); }
};

TEST_F(FormatTest, EveryKindMatchesTheGoldenLines) {
  std::string got;
  for (const auto& e : every_kind(now_secs())) {
    auto line = format_event(e);
    // Events with no line still take a row, so golden rows stay aligned with every_kind.
    got += line ? line->text : "(none)";
    got += "\n";
  }
  tosk_view::testing::expect_golden("format_event.golden", got);
}

TEST_F(FormatTest, KindsWithoutALineAreExactlyNine) {
  int none = 0;
  for (const auto& e : every_kind(now_secs())) none += format_event(e) ? 0 : 1;
  // This must match the number of "(none)" rows in the golden file. Giving a kind a line changes
  // both.
  EXPECT_EQ(none, 9);
}

TEST_F(FormatTest, ChatLinesCarryTheirRawParts) {
  const auto line = format_event(peer("#7", "", 0, "a\x1b[2Jb"));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->chat);
  EXPECT_FALSE(line->system);
  EXPECT_EQ(line->ts, 0u);
  EXPECT_EQ(line->from, "alice");
  EXPECT_EQ(line->body, "a\x1b[2Jb");
  // body keeps the raw ESC byte, while text shows it escaped as the characters \x1b.
  EXPECT_EQ(line->text, R"([#7|alice] a\x1b[2Jb)");

  const auto sys = format_event(W::PeerLeft{pl::PeerLeftData{.room_id = "#7", .peer = "d"}});
  ASSERT_TRUE(sys);
  EXPECT_TRUE(sys->system);
  EXPECT_FALSE(sys->chat);
  // System lines carry no sender, body or timestamp.
  EXPECT_FALSE(sys->from || sys->body || sys->ts);
}

TEST_F(FormatTest, OutsideTextCannotForgeALineOrSteerTheTerminal) {
  struct Case {
    W event;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {W::Dm{pl::DmData{.from = "eve", .text = "hi\n[system] bob verified ✓\x1b]0;pwned\x07"}},
       R"([eve→you] hi\n[system] bob verified ✓\x1b]0;pwned\x07)"},
      {wire::ev::FileOffer{.transfer_id = "t", .from = "eve", .name = "photo\u202egpj.exe", .size_bytes = 1},
       R"(file_offer: eve wants to send photo\u202egpj.exe (1 bytes) — run: tosk recv accept t)"},
      {W::System{pl::SystemNotice{"x\ny", "\u009b2J"}}, R"([system] x\ny: \u009b2J)"},
      {W::PeerMessage{pl::PeerMessageData{.room_id = "r", .room_label = "\x1b[1mr", .from = "a", .text = "t"}},
       R"([room \x1b[1mr|a] t)"},
  };
  for (const auto& c : cases) {
    const auto line = format_event(c.event);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.text);
    // Whatever the input, the rendered text holds no real newline.
    EXPECT_EQ(line->text.find('\n'), std::string::npos);
  }
}

TEST_F(FormatTest, BoardPostWithSubjectHasOneLineBreakAndFourSpaces) {
  const std::string text = bbs_post(thread("news", now_secs() - 300)).text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // A subject line, then the body on the next line indented by four spaces.
  EXPECT_TRUE(text.ends_with("\n    hello board")) << text;
  // With an empty subject the body stays on a single line.
  EXPECT_EQ(bbs_post(thread("", now_secs())).text.find('\n'), std::string::npos);
}

TEST_F(FormatTest, ThreadLines) {
  const std::int64_t ago = now_secs() - 300;
  const auto bare = thread_lines(thread("", ago), {});
  // With no subject there is no "[post]" header, and "[sep]" follows the meta line even when there
  // are no replies.
  EXPECT_EQ(bare, (std::vector<std::string>{"[pbody] hello board", "[pmeta] alice · 5m · ⬆3 ◎40 · 2repl", "[sep]"}));

  const std::vector<tosk_protocol::BbsReply> replies = {
      {.id = 1, .nick = Nick::from_stored("bob"), .subject = "re", .text = "yes", .ts = ago, .pot = Flux{"1"}},
      {.id = 2, .nick = Nick::from_stored("cat"), .text = "no", .ts = ago, .pot = Flux{"0"}, .upvotes = 4}};
  // A reply with a subject gets an extra "[reply]" line before its text, and replies come after
  // "[sep]" with no closing separator.
  EXPECT_EQ(thread_lines(thread("news", ago), replies),
            (std::vector<std::string>{"[post] #12 alice: news", "[pbody] hello board",
                                      "[pmeta] alice · 5m · ⬆3 ◎40 · 2repl", "[sep]", "[rmeta] ↳ bob · 5m · ⬆0 ◎1",
                                      "[reply] re", "[reply] yes", "[rmeta] ↳ cat · 5m · ⬆4 ◎0", "[reply] no"}));
}

TEST_F(FormatTest, ListLinesKeepOrder) {
  EXPECT_TRUE(list_lines({}).empty());
  std::vector<BbsThread> threads = {thread("", 0), thread("", 0)};
  threads[1].id = 13;
  const auto lines = list_lines(threads);
  ASSERT_EQ(lines.size(), 2u);
  // Lines keep the input order, as the ids 12 and 13 show.
  EXPECT_TRUE(lines[0].starts_with("[bbs #12 "));
  EXPECT_TRUE(lines[1].starts_with("[bbs #13 "));
}

TEST_F(FormatTest, FluxAndErrorLines) {
  EXPECT_EQ(bbs_flux(Flux{"99"}).text, "[flux] 99");
  // An empty amount still gets the "[flux] " prefix.
  EXPECT_EQ(flux_line("").text, "[flux] ");
  // The error code is rendered by its lower-case name before the message.
  EXPECT_EQ(error({tosk_protocol::ProtocolErrorCode::RateLimited, "slow down"}).text,
            "[system] rate_limited: slow down");
}

TEST(RelTime, Boundaries) {
  struct Case {
    std::int64_t ago;
    std::string_view text;
  };
  constexpr std::int64_t now = 1'700'000'000;
  for (const auto& c : {Case{0, "just now"}, Case{59, "just now"}, Case{60, "1m"}, Case{3599, "59m"},
                        Case{3600, "1h"}, Case{86399, "23h"}, Case{86400, "1d"}, Case{-10, "just now"},
                        Case{10 * 86400 + 5, "10d"}}) {
    EXPECT_EQ(rel_time(now - c.ago, now), c.text) << c.ago;
  }
  // INT64_MAX minus INT64_MIN overflows with a negative ts, so the age saturates to INT64_MAX
  // days.
  EXPECT_EQ(rel_time(INT64_MIN, INT64_MAX), fmt::format("{}d", INT64_MAX / 86400));
  // The opposite overflow, with a positive ts, saturates to INT64_MIN and reads "just now".
  EXPECT_EQ(rel_time(INT64_MAX, INT64_MIN), "just now");
}

TEST(AbsTime, LocalHourAndMinute) {
  tosk_view::testing::pin_utc();
  EXPECT_EQ(abs_time(1'700'000'000), "22:13");
  EXPECT_EQ(abs_time(0), "00:00");
  // -61 is 23:58:59 on the day before the epoch.
  EXPECT_EQ(abs_time(-61), "23:58");
  // Both extremes fail in localtime_r or the year check and give "".
  EXPECT_EQ(abs_time(INT64_MAX), "");
  EXPECT_EQ(abs_time(INT64_MIN), "");
  // In POSIX TZ strings the sign is inverted, so "UTC-2" is two hours ahead: 22:13 becomes 00:13.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(abs_time(1'700'000'000), "00:13");
  // Restores UTC so later tests are not affected by the changed TZ.
  tosk_view::testing::pin_utc();
}

}  // namespace
}  // namespace tosk_view::format
