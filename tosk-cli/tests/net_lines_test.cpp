// Network diagnosis and inbox lines, the inbox consumer and how far a listing
// marks messages read.
#include "tosk_cli/render/net_lines.h"

#include <gtest/gtest.h>

#include "tosk_view/testing/mark_read_cases.h"

namespace tosk_cli::net {
namespace {

using tosk_protocol::CmdResponse;
namespace resp = tosk_protocol::resp;
namespace g = command::grammar;
using Lines = std::vector<std::string>;

// The diagnosis renders eight labelled rows. Fields the response leaves unset show as "(none)",
// and the labels are padded to one width so that every value starts at the same column.
TEST(DiagLines, ValuesFromColumn23) {
  tosk_protocol::NetDiagResponse d{.udp_v4 = "1.2.3.4:5", .local_candidates = {"a", "b"}, .ipv6_reachable = true,
                                   .nat = "cone"};
  const auto lines = diag_lines(resp::NetDiag{d});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines, (Lines{"udp v4:               1.2.3.4:5", "udp v6:               (none)",
                          "local candidates:     a, b", "lan candidates:       (none)",
                          "reflexive candidates: (none)", "ipv6 reachable:       true",
                          "nat type:             cone", "verdict:              (none)"}));
  // Checks that each line's colon comes before index 22 and that index 22 holds the first
  // character of the value. For example, "nat type:" ends at index 8 and spaces fill the gap up to
  // index 22.
  for (const auto& l : lines) EXPECT_EQ(l.find(':') < 22 && l[22] != ' ', true) << l;
  // A reply that is not a diagnosis yields a single fallback line instead of the eight rows.
  EXPECT_EQ(diag_lines(resp::Whoami{}), Lines{"unexpected response"});
}

// Both inbox reply kinds pass their lines through. An empty reply of either kind gives the "no
// unread messages" placeholder, while a reply of another kind gives a different placeholder.
TEST(InboxLines, ByReply) {
  EXPECT_EQ(inbox_lines(resp::Inbox{{"a", "b"}, {}}), (Lines{"a", "b"}));
  EXPECT_EQ(inbox_lines(resp::InboxList{.lines = {"x"}}), Lines{"x"});
  EXPECT_EQ(inbox_lines(resp::InboxList{}), Lines{"no unread messages"});
  EXPECT_EQ(inbox_lines(resp::Inbox{}), Lines{"no unread messages"});
  EXPECT_EQ(inbox_lines(resp::Whoami{}), Lines{"no recent inbound messages"});
  // Display text from the daemon is escaped again: raw controls never pass,
  // and text already escaped stays as it is.
  EXPECT_EQ(inbox_lines(resp::InboxList{.lines = {"a\x1b[2Jb", R"(c\x1bd)"}}), (Lines{R"(a\x1b[2Jb)", R"(c\x1bd)"}));
}

// Only the inbox verb yields a consumer. A wait command that names a consumer still gives nullopt,
// as does an inbox without one.
TEST(InboxConsumer, OnlyFromInbox) {
  EXPECT_EQ(inbox_consumer(g::Inbox{.consumer = "bot"}), "bot");
  EXPECT_EQ(inbox_consumer(g::Inbox{}), std::nullopt);
  EXPECT_EQ(inbox_consumer(g::Wait{.consumer = "bot"}), std::nullopt);
}

// Each shared case builds an unread inbox listing for the typed conversation. It checks both that
// marking is wanted and which target is chosen from the listing and the unread summary.
TEST(MarkReadTarget, SharedTable) {
  for (const auto& c : tosk_view::testing::mark_read_cases()) {
    const g::Commands cmd = g::Inbox{.convo = c.typed, .unread = true};
    const CmdResponse listing = resp::InboxList{.messages = c.listing};
    const CmdResponse summary = resp::InboxList{.messages = c.unread};
    // Streaming the case name lets a failure point to its row in the shared table.
    EXPECT_TRUE(mark_read_wanted(cmd, listing)) << c.name;
    EXPECT_EQ(mark_read_target(cmd, listing, &summary), c.answer) << c.name;
  }
}

// Marking read must not happen in these cases: peeking, no conversation typed, an empty listing, a
// reply of the plain inbox kind, and a wait command.
TEST(MarkReadTarget, NoneWithoutAskingForTheSummary) {
  const CmdResponse listing = resp::InboxList{.messages = {{.seq = 3, .convo = "@alice"}}};
  const CmdResponse summary = resp::InboxList{.messages = {{.seq = 3, .convo = "@alice"}}};
  struct Case {
    g::Commands cmd;
    CmdResponse reply;
  };
  // Commands are move-only: the cases are built in place.
  const Case cases[] = {
      {g::Inbox{.convo = "@alice", .peek = true}, listing},
      {g::Inbox{}, listing},
      {g::Inbox{.convo = "@alice"}, resp::InboxList{}},
      {g::Inbox{.convo = "@alice"}, resp::Inbox{.lines = {"x"}}},
      {g::Wait{.convo = "@alice"}, listing},
  };
  // The two functions must agree: when marking is not wanted, the target is nullopt even though a
  // matching summary is offered.
  for (const auto& c : cases) {
    EXPECT_FALSE(mark_read_wanted(c.cmd, c.reply));
    EXPECT_EQ(mark_read_target(c.cmd, c.reply, &summary), std::nullopt);
  }
  // A summary that is not a listing acknowledges nothing.
  const CmdResponse other = resp::Whoami{};
  EXPECT_EQ(mark_read_target(g::Inbox{.convo = "@alice"}, listing, &other), std::nullopt);
  // A null summary pointer also yields no target.
  EXPECT_EQ(mark_read_target(g::Inbox{.convo = "@alice"}, listing, nullptr), std::nullopt);
}

}  // namespace
}  // namespace tosk_cli::net

namespace tosk_cli::net {
namespace {

// A wait plan's budget is its wait time plus 5,000 ms, and any other plan gets a flat 10,000 ms.
TEST(WaitBudget, WaitTimePlusFiveSecondsElseTen) {
  using std::chrono::milliseconds;
  namespace plan = command::plan;
  EXPECT_EQ(wait_budget(plan::Plan(plan::WaitPlan{.wait_ms = 30'000})), milliseconds(35'000));
  // For example, a 1,500 ms wait plus 5,000 gives 6,500 ms.
  EXPECT_EQ(wait_budget(plan::Plan(plan::WaitPlan{.wait_ms = 1'500})), milliseconds(6'500));
  // UINT32_MAX plus 5,000 is expected in 64-bit milliseconds, so the sum must not wrap at 32 bits.
  EXPECT_EQ(wait_budget(plan::Plan(plan::WaitPlan{.wait_ms = UINT32_MAX})),
            milliseconds(std::int64_t{UINT32_MAX} + 5'000));
  EXPECT_EQ(wait_budget(plan::Plan(tosk_protocol::cmd::Cmd(tosk_protocol::cmd::Status{}))), milliseconds(10'000));
}

}  // namespace
}  // namespace tosk_cli::net
