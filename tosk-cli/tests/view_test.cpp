// Report views: the human lines, JSON value and binary bytes of client-made
// views and of daemon replies.
#include "tosk_cli/view/view.h"

#include <gtest/gtest.h>

#include "tosk_cli/render/net_lines.h"
#include "tosk_cli/view/say.h"

namespace tosk_cli::view {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;
using tosk_protocol::Json;
namespace resp = tosk_protocol::resp;
using ctx::Format;

// std::get throws if the report is not Lines, so asking for the wrong format fails the test
// instead of comparing something else.
std::vector<std::string> human(const report::Report& r) { return std::get<report::Lines>(r).lines; }
// What `--output json` prints: a typed record's own text, else the sorted value.
std::string json(const report::Report& r) {
  const auto& v = std::get<report::JsonValue>(r);
  // When the view supplies its own record text, that exact string is compared, so key order in the
  // expected literals matters.
  return v.record_text ? *v.record_text : tosk_protocol::dump_json(v.value);
}
// Like human(), this throws if the report holds another alternative.
Bytes binary(const report::Report& r) { return std::get<report::BinaryBytes>(r).bytes; }

// A single SendResult is projected once, and all three formats are checked against that same view.
TEST(SayView, DirectDeliveryInEveryForm) {
  const auto view = say::project_say(resp::SendResult{1, false, 7}, "bob");
  EXPECT_EQ(human(into_report(Format::human, view)),
            std::vector<std::string>{"sent to 1 peer(s) — acknowledged: it is in their inbox"});
  // The expected JSON is a literal, so reordering, renaming or adding any field breaks it. The
  // "target" key appears only when a target was given.
  EXPECT_EQ(json(into_report(Format::json, view)),
            R"({"delivered":1,"relayed":false,"queued":false,"mailboxed":null,"unconfirmed":false,"kept":false,"target":"bob"})");
  EXPECT_EQ(binary(into_report(Format::binary, view)), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 'b', 'o', 'b'}));
}

// Without a target, the "target" key is left out entirely rather than written as null, and the
// binary form is shorter.
TEST(SayView, WithoutTarget) {
  const auto view = say::project_say(resp::SendResult{1, false, 7}, std::nullopt);
  EXPECT_EQ(json(into_report(Format::json, view)),
            R"({"delivered":1,"relayed":false,"queued":false,"mailboxed":null,"unconfirmed":false,"kept":false})");
  EXPECT_EQ(binary(into_report(Format::binary, view)), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  const auto unconfirmed = say::project_say(resp::SendRelayUnconfirmed{}, std::nullopt);
  // Only the start of the sentence is checked, so its tail can change without breaking this test.
  EXPECT_TRUE(unconfirmed.human_lines()[0].starts_with("handed to relay for them — could not confirm"));
}

TEST(SayView, MailboxedToATargetWithAts) {
  // The human sentence shows "@bob", while the binary form carries the target exactly as given,
  // "@@bob".
  const auto view = say::project_say(resp::SendMailboxed{5}, "@@bob");
  EXPECT_EQ(view.human_lines(), std::vector<std::string>{"queued at relay for @bob — delivers when they return"});
  EXPECT_EQ(view.binary(),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x01, 0x05, '@', '@', 'b', 'o', 'b'}));
  EXPECT_EQ(say::project_say(resp::SendMailboxed{-1}, "bob").binary()[4], 0x01);  // zig-zag of -1
}

TEST(SayView, ProjectionAndSentences) {
  struct Case {
    CmdResponse reply;
    std::optional<std::string> target;
    std::string line;
  };
  // Notable rows: zero relayed peers gets its own sentence; a Whoami reply, which is not a send
  // result, gets the same "not sent" sentence as zero deliveries; and an escape byte in the target
  // appears as the literal text \x1b in the sentence instead of reaching the terminal.
  const std::vector<Case> cases = {
      {resp::SendRelayed{3, true}, "#1", "delivered to 3 peer(s)"},
      {resp::SendRelayed{0, true}, "#1", "delivered to 0 peers (you're the only one here — wait for company)"},
      {resp::SendResult{0, false, 0}, "bob",
       "not sent — no reachable peer (need their key: run `tosk whois <nick>` while they're online, or check "
       "`tosk net diag`)"},
      {resp::SendResult{1, true, 0}, "bob",
       "queued for 1 peer(s) — not acknowledged over the direct tunnel yet; if the tunnel does not carry it, it goes "
       "over the relay sealed, unless DM relaying is off, and is sent again until acknowledged if their device has "
       "acknowledged one of your messages through the relay before, else once (watch `tosk events` for "
       "delivery_confirmed, dm_relayed, dm_unacknowledged, or p2p_unreachable)"},
      // A room line carries no id and waits for nobody's acknowledgement.
      {resp::SendResult{2, false, 0}, "rdz_x", "sent to 2 peer(s)"},
      {resp::Whoami{}, "bob",
       "not sent — no reachable peer (need their key: run `tosk whois <nick>` while they're online, or check "
       "`tosk net diag`)"},
      {resp::SendMailboxed{1}, "b\x1b[2J", R"(queued at relay for @b\x1b[2J — delivers when they return)"},
  };
  // Only the first line is compared, and each row is expected to produce at least one line.
  for (const auto& c : cases) EXPECT_EQ(say::project_say(c.reply, c.target).human_lines()[0], c.line);
}

// A direct message the relay pushed live is not in the recipient's inbox
// until their daemon says so, and the answer says whether it is kept to be
// sent again; a room line keeps its count.
TEST(SayView, ADirectMessageTheRelayCarriedSaysWhetherItIsKept) {
  // With the third argument true, SendRelayed's third field chooses between the "kept" and "once"
  // sentences, both naming @bob.
  const auto kept = say::project_say(resp::SendRelayed{1, true, true}, "bob", true);
  EXPECT_EQ(kept.human_lines()[0],
            "relayed to @bob — kept and sent again until their daemon acknowledges it has it (watch `tosk events` "
            "for delivery_confirmed)");
  const auto once = say::project_say(resp::SendRelayed{1, true, false}, "bob", true);
  EXPECT_EQ(once.human_lines()[0],
            "relayed to @bob once — not kept, so it is not sent again if it is lost (their device has not "
            "acknowledged a message of yours through the relay yet, or it could not be kept on disk)");
  EXPECT_EQ(kept.record_json_text(),
            R"({"delivered":1,"relayed":true,"queued":false,"mailboxed":null,"unconfirmed":false,"kept":true,"target":"bob"})");
  // Leaving out the third argument changes only the human sentence; the JSON record text is
  // identical.
  EXPECT_EQ(kept.record_json_text(), say::project_say(resp::SendRelayed{1, true, true}, "bob").record_json_text())
      << "the structured forms are the same for a room line";
  // With false and a room target, the plain count sentence is used even though the message was
  // relayed.
  EXPECT_EQ(say::project_say(resp::SendRelayed{1, true}, "#1", false).human_lines()[0], "delivered to 1 peer(s)");
}

// Scripts read the binary forms byte by byte: what answers gained since
// (whether a relayed message is kept, the policy notice of `status`) is told
// in the human and JSON forms only, so no field after it moves.
TEST(BinaryForm, NoFieldMovesForWhatAnswersGained) {
  tosk_protocol::StatusResponse status{.nick = "a", .relay = "up", .authenticated = true};
  // The notice text must not appear in the expected bytes, while nick "a" and relay "up" do.
  status.policy_notice = "policy.json has members the daemon enforces nothing for: x";
  struct Case {
    const char* name;
    report::Report report;
    Bytes want;
  };
  // Every report is built before any comparison, and each failure message carries the case name
  // through the streamed name.
  const Case cases[] = {
      {"a direct message the relay pushed live, kept",
       into_report(Format::binary, say::project_say(resp::SendRelayed{1, true, true}, "bob", true)),
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x03, 'b', 'o', 'b'}},
      {"the same without a target",
       into_report(Format::binary, say::project_say(resp::SendRelayed{1, true, true}, std::nullopt, true)),
       {0x01, 0x01, 0x00, 0x00, 0x00}},
      {"handed to the relay, presence unknown",
       into_report(Format::binary, say::project_say(resp::SendRelayUnconfirmed{}, "bob", true)),
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 'b', 'o', 'b'}},
      {"a lobby line the relay carried", lobby_say_report(Format::binary, resp::SendRelayed{2, true, false}),
       {0x19, 0x02, 0x01}},
      {"a status with a policy notice", report_value(Format::binary, resp::Status{status}, net::inbox_lines),
       {0x02, 0x01, 'a', 0x00, 0x00, 0x02, 'u', 'p', 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(binary(c.report), c.want) << c.name;
}

TEST(LinesView, EveryForm) {
  // The non-ASCII "é" goes through every form; the JSON keeps it unescaped.
  const LinesView v({"ok", "é"});
  EXPECT_EQ(human(into_report(Format::human, v)), (std::vector<std::string>{"ok", "é"}));
  EXPECT_EQ(json(into_report(Format::json, v)), R"({"lines":["ok","é"]})");
  EXPECT_EQ(binary(into_report(Format::binary, v)), (Bytes{0x02, 0x02, 'o', 'k', 0x02, 0xC3, 0xA9}));
}

// The builder runs only for the human format. JSON comes from to_json_value and binary from encode
// on the reply itself, so three calls leave runs at 1.
TEST(ReportValue, BuilderOnlyForHuman) {
  int runs = 0;
  const Builder counting = [&](const CmdResponse& r) {
    ++runs;
    return net::inbox_lines(r);
  };
  const CmdResponse reply = resp::InboxList{.lines = {"x"}};
  EXPECT_EQ(human(report_value(Format::human, reply, counting)), std::vector<std::string>{"x"});
  EXPECT_EQ(json(report_value(Format::json, reply, counting)), tosk_protocol::dump_json(*tosk_protocol::to_json_value(reply)));
  EXPECT_EQ(binary(report_value(Format::binary, reply, counting)), tosk_protocol::encode(reply));
  EXPECT_EQ(runs, 1);
}

TEST(ReportValue, JsonNullWhenTheValueCannotBeWritten) {
  // The value form refuses a flux above 64 bits.
  tosk_protocol::StatusResponse s{.flux = ~tosk_protocol::u128{0}};
  const auto r = report_value(Format::json, resp::Status{s}, [](const CmdResponse&) { return std::vector<std::string>{}; });
  // The result is still a JsonValue report holding null, not an error.
  EXPECT_TRUE(std::get<report::JsonValue>(r).value.is_null());
}

// Each adapter accepts any CmdResponse, and a reply of the wrong kind (Whoami) renders as that
// adapter's empty case: no rooms, no whois lines, or the zero-peer lobby sentence.
TEST(Adapters, RoomsWhoisAndLobbySay) {
  EXPECT_EQ(human(room_list_report(Format::human, resp::RoomList{})), std::vector<std::string>{"no active rooms"});
  EXPECT_EQ(human(room_list_report(Format::human, resp::Whoami{})), std::vector<std::string>{"no active rooms"});
  EXPECT_EQ(json(room_list_report(Format::json, resp::RoomList{})), R"({"room_list":{"rooms":[]}})");
  EXPECT_EQ(human(room_list_report(Format::human, resp::RoomList{{{.id = "r", .host = "h"}}})),
            std::vector<std::string>{"r  host=h  code=(no code)  [empty]"});
  EXPECT_TRUE(human(whois_report(Format::human, resp::Whoami{})).empty());
  EXPECT_EQ(human(whois_report(Format::human, resp::Whois{.nick = "bob", .online = true})),
            std::vector<std::string>{"bob: online key (no live session key)"});
  EXPECT_EQ(human(lobby_say_report(Format::human, resp::SendRelayed{2, true})),
            std::vector<std::string>{"delivered to 2 peer(s)"});
  EXPECT_EQ(human(lobby_say_report(Format::human, resp::Whoami{})),
            std::vector<std::string>{"delivered to 0 peers (you're the only one here — wait for company)"});
  // The expiry 160 minus the passed 100 leaves 60, which is shown as "(1m)".
  EXPECT_EQ(human(claim_report(Format::human, resp::Claim{"k", true, false, std::nullopt, 160}, 100)),
            std::vector<std::string>{"claimed 'k' until 160 (1m)"});
  EXPECT_EQ(human(claims_report(Format::human, resp::Claims{}, 100)), std::vector<std::string>{"no claims held"});
}

}  // namespace
}  // namespace tosk_cli::view
