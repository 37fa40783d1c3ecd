// Planning: every verb to its daemon command, its wait plan or its refusal.
#include <gtest/gtest.h>

#include <limits>
#include <span>

#include "tosk_cli/command/plan.h"
#include "tosk_cli/exit.h"
#include "tosk_protocol/cmd_rules.h"

namespace tosk_cli::command::plan {
namespace {

namespace g = grammar;
namespace c = tosk_protocol::cmd;

// Helpers that build the expected Planned value: either a daemon command, or a refusal tagged
// LocalOnly for shell-only verbs or Invalid for bad input.
Planned cmd(c::Cmd command) { return Plan(std::move(command)); }
Planned refused(PlanError::Kind kind, std::string message) {
  return std::unexpected(PlanError{kind, std::move(message)});
}
Planned local(std::string message) { return refused(PlanError::Kind::LocalOnly, std::move(message)); }
Planned bad(std::string message) { return refused(PlanError::Kind::Invalid, std::move(message)); }

// Renders a plan for failure output as the refusal text, "wait" with its milliseconds, or the
// command's name.
std::string shown(const Planned& p) {
  if (!p) return "refused: " + p.error().message;
  if (const auto* w = std::get_if<WaitPlan>(&*p)) return "wait " + std::to_string(w->wait_ms);
  return std::string(std::get<c::Cmd>(*p).name());
}

// One row: a label, the parsed verb, and the exact plan expected.
struct Case {
  std::string name;
  g::Commands command;
  Planned want;
};

// Plans each row against an optional current lobby and compares the whole result, so a refusal's
// kind and message must both match.
void check(std::span<const Case> cases, const std::optional<std::string>& lobby = std::nullopt) {
  for (const auto& k : cases) {
    const auto got = plan(k.command, lobby);
    EXPECT_EQ(got, k.want) << k.name << ": got " << shown(got) << ", want " << shown(k.want);
  }
}

// Refusal texts shared by several verbs in the tables below.
const std::string cli_only = "that command is CLI-only — run it in a shell";
const std::string installer = "run installer commands from a shell, then restart tosk";
const std::string interactive_login = "`tosk login` / `tosk logout` are interactive — run them in a shell";

// Bare lobby, room, bbs and net fall back to show, list, a 20-post list and diag respectively. A
// lobby join id given as text is planned as a number.
TEST(Plan, EveryVerb) {
  // The expected command for the inbox row below, whose grammar fields carry the same
  // conversation, unread flag, limit and consumer.
  c::InboxList inbox;
  inbox.convo = "dm:bob";
  inbox.unread_only = true;
  inbox.limit = 7;
  inbox.consumer = "me";
  // dm joins its words with single spaces and keeps empty words, so {"hi","","x"} becomes "hi  x".
  // One leading @ is stripped from the nick, so "@@bob" targets "@bob". dm with no words is
  // refused, but room say with no words sends an empty text.
  const Case cases[] = {
      {"setup", g::Setup{}, local("`tosk setup` is interactive — run it in a shell")},
      {"run", g::Run{}, local("`tosk run` starts the daemon itself; it is not a daemon command")},
      {"dm", g::Dm{"@bob", {"hi", "there"}}, cmd(c::Send{"hi there", c::Target::peer("bob")})},
      {"dm without @", g::Dm{"bob", {"hi", "", "x"}}, cmd(c::Send{"hi  x", c::Target::peer("bob")})},
      {"dm @@", g::Dm{"@@bob", {"x"}}, cmd(c::Send{"x", c::Target::peer("@bob")})},
      {"dm no words", g::Dm{"bob", {}},
       bad("no message — `tosk dm <nick> <text>` (the `tosk @nick <text>` shorthand works too)")},
      {"send", g::Send{"bob", "/f"}, local(cli_only)},
      {"recv", g::Recv{}, local(cli_only)},
      {"events", g::Events{}, local(cli_only)},
      {"lobby", g::Lobby{}, cmd(c::LobbyCurrent{})},
      {"lobby show", g::Lobby{g::lobby::Show{}}, cmd(c::LobbyCurrent{})},
      {"lobby join", g::Lobby{g::lobby::Join{"12"}}, cmd(c::LobbyJoin{12})},
      {"lobby leave", g::Lobby{g::lobby::Leave{}}, cmd(c::LobbyLeave{})},
      {"lobby say, no lobby", g::Lobby{g::lobby::Say{{"hi"}}},
       bad("no lobby joined — `tosk lobby join <thread-id>` first")},
      {"room", g::Room{}, cmd(c::RoomList{})},
      {"room list", g::Room{g::room::List{}}, cmd(c::RoomList{})},
      {"room messages", g::Room{g::room::Messages{"r1"}}, cmd(c::RoomMessages{"r1"})},
      {"room transcript", g::Room{g::room::Transcript{"r1"}}, cmd(c::RoomTranscript{"r1"})},
      {"room invite", g::Room{g::room::Invite{"al"}}, cmd(c::RoomNew{"al"})},
      {"room accept", g::Room{g::room::Accept{"r1"}}, cmd(c::RoomAccept{"r1"})},
      {"room destroy", g::Room{g::room::Destroy{"r1"}}, cmd(c::RoomDestroy{"r1"})},
      {"room leave", g::Room{g::room::Leave{"r1"}}, cmd(c::RoomLeave{"r1"})},
      {"room say", g::Room{g::room::Say{"r1", {"a", "b"}}}, cmd(c::Send{"a b", c::Target::room("r1")})},
      {"room say, no words", g::Room{g::room::Say{"r1", {}}}, cmd(c::Send{"", c::Target::room("r1")})},
      {"bbs", g::Bbs{}, cmd(c::BbsList{20, std::nullopt})},
      {"whois", g::Whois{"al"}, cmd(c::Whois{"al"})},
      {"claim", g::Claim{"k", std::nullopt, true}, cmd(c::Claim{"k", std::nullopt, true})},
      {"claims", g::Claims{}, cmd(c::Claims{})},
      {"cohorts", g::Cohorts{}, local("cohorts talk to the relay directly; no daemon command applies")},
      {"contacts", g::Contacts{}, cmd(c::ContactsList{})},
      {"add", g::Add{"al", "ab"}, cmd(c::ContactAdd{"al", "ab"})},
      {"add without key", g::Add{"al", std::nullopt}, cmd(c::ContactAdd{"al", std::nullopt})},
      {"remove", g::Remove{"al"}, cmd(c::ContactRemove{"al"})},
      {"verify", g::Verify{"al", "ab cd"}, cmd(c::ContactVerify{"al", "ab cd"})},
      {"quiet", g::Quiet{}, cmd(c::QuietPolicyGet{})},
      {"flash", g::Flash{}, local("`tosk flash` inspects local block devices; no daemon command applies")},
      {"get", g::Get{}, local("`tosk get` reads local config; no daemon command applies")},
      {"id", g::Id{}, local(cli_only)},
      {"login", g::Login{}, local(interactive_login)},
      {"logout", g::Logout{}, local(interactive_login)},
      {"net", g::Net{}, cmd(c::NetDiag{})},
      {"net diag", g::Net{g::net::Diag{}}, cmd(c::NetDiag{})},
      {"approve", g::Approve{"p1"}, cmd(c::PolicyDecide{"p1", true})},
      {"deny", g::Deny{"p1"}, cmd(c::PolicyDecide{"p1", false})},
      {"pending", g::Pending{}, cmd(c::PolicyPending{})},
      {"inbox", g::Inbox{"dm:bob", true, 7, "me", true}, cmd(inbox)},
      {"web", g::Web{}, local(cli_only)},
      {"mcp", g::Mcp{}, local(cli_only)},
      {"status", g::Status{}, cmd(c::Status{})},
      {"snapshot", g::Snapshot{}, cmd(c::Snapshot{})},
      {"shutdown", g::Shutdown{}, local("run `tosk shutdown` in a shell to stop the daemon")},
      {"sync-agents", g::SyncAgents{}, local(cli_only)},
      {"install", g::Install{"https://x"}, local(installer)},
      {"config", g::Config{}, local("run `tosk config` in a shell to edit settings")},
      {"hosts", g::Hosts{}, local(cli_only)},
      {"uninstall", g::Uninstall{}, local(installer)},
      {"update", g::Update{}, local(installer)},
      {"completions", g::Completions{}, local(cli_only)},
  };
  check(cases);
}

// lobby say sends to the current lobby as a room target. Without a lobby it is refused, as the
// table above shows.
TEST(Plan, LobbySayUsesTheCurrentLobby) {
  const Case in_lobby[] = {{"lobby say", g::Lobby{g::lobby::Say{{"hi", "all"}}}, cmd(c::Send{"hi all", c::Target::room("lob1")})}};
  check(in_lobby,
        "lob1");
  // Only `lobby say` reads it.
  const Case others[] = {{"dm", g::Dm{"bob", {"x"}}, cmd(c::Send{"x", c::Target::peer("bob")})}};
  check(others, "lob1");
}

// Wait seconds become milliseconds that saturate at the uint32 maximum instead of wrapping. For
// example, 5,000,000 s would be 5,000,000,000 ms, which is above 4,294,967,295.
TEST(Plan, Wait) {
  g::Wait wait;
  wait.wait = 5'000'000;
  wait.convo = "c";
  wait.only = g::WaitOnly::Board;
  wait.ack = true;
  wait.max = 3;
  wait.consumer = "me";
  const Case saturating[] = {{"saturates", wait, Plan(WaitPlan{"me", "c", 3, std::numeric_limits<std::uint32_t>::max(), true,
                                           g::WaitOnly::Board})}};
  check(saturating);
  wait.wait = 4'294'967;  // the last whole second that fits
  // 4,294,967 × 1,000 = 4,294,967,000, which is under the limit, so it is kept exactly.
  const Case fitting[] = {{"fits", wait, Plan(WaitPlan{"me", "c", 3, 4'294'967'000u, true, g::WaitOnly::Board})}};
  check(fitting);
  // A default wait has no consumer or conversation, a max of 50, zero wait time, no ack, and all
  // kinds.
  const Case defaults[] = {{"defaults", g::Wait{}, Plan(WaitPlan{std::nullopt, std::nullopt, 50, 0, false, g::WaitOnly::All})}};
  check(defaults);
}

// A bare signed integer is a public thread id. cohort/, cohort: or c# followed by a signed integer
// is a cohort. Prefixes are case-sensitive, and the number must fill the rest of the string and
// fit in int64.
TEST(Plan, LobbyTargets) {
  const auto not_lobby = [](std::string t) {
    return bad("`" + t +
               "` is not a lobby — use a public thread id (`tosk lobby join 12`) or a cohort (`tosk lobby join "
               "cohort/1`)");
  };
  std::vector<Case> cases;
  // Both int64 extremes parse, and an explicit plus sign is accepted.
  for (const auto& [target, id] : std::vector<std::pair<std::string, std::int64_t>>{
           {"12", 12}, {"+12", 12}, {"-3", -3}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
           {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}}) {
    cases.push_back({target, g::Lobby{g::lobby::Join{target}}, cmd(c::LobbyJoin{id})});
  }
  for (const auto& [target, id] : std::vector<std::pair<std::string, std::int64_t>>{
           {"cohort/1", 1}, {"cohort:1", 1}, {"c#1", 1}, {"c#-2", -2}, {"cohort/+7", 7}}) {
    cases.push_back({target, g::Lobby{g::lobby::Join{target}}, cmd(c::CohortLobbyJoin{id})});
  }
  // Refused targets include an empty number after a prefix, upper-case prefixes, a lone sign, junk
  // before or after the digits, an unprefixed "cohort1", and one past the int64 maximum in either
  // form.
  for (const std::string target : {"cohort/", "Cohort/1", "C#1", "c#", "abc", "", "+", "-", "1x", " 1",
                                   "9223372036854775808", "cohort/9223372036854775808", "cohort1"}) {
    cases.push_back({"refused " + target, g::Lobby{g::lobby::Join{target}}, not_lobby(target)});
  }
  check(cases);
}

// --release with any ttl is refused before the ttl is parsed, so even "5x" gets the release
// message. An unparseable ttl gets its own message otherwise.
TEST(Plan, ClaimLifetimes) {
  const auto claim = [](std::optional<std::string> ttl, bool release = false) {
    return g::Claim{"key", std::move(ttl), release};
  };
  const auto leased = [](std::uint32_t secs) { return cmd(c::Claim{"key", secs, false}); };
  // Durations sum their parts in any unit order, and a bare number counts as seconds. For example,
  // "999s5m" is 999 + 300 = 1,299 and "2h30m" is 7,200 + 1,800 = 9,000. Totals past the uint32
  // maximum saturate, and zero is refused.
  const Case cases[] = {
      {"0", claim("0"), bad("--ttl must be at least one second")},
      {"0s", claim("0s"), bad("--ttl must be at least one second")},
      {"groups add", claim("999s5m"), leased(1299)},
      {"90", claim("90"), leased(90)},
      {"+90", claim("+90"), leased(90)},
      {"2h30m", claim("2h30m"), leased(9000)},
      {"big", claim("99999999999"), leased(std::numeric_limits<std::uint32_t>::max())},
      {"huge duration", claim("99999999999d"), leased(std::numeric_limits<std::uint32_t>::max())},
      {"5x", claim("5x"), bad("--ttl: unknown unit 'x' in duration '5x' (use s/m/h/d)")},
      {"empty", claim(""), bad("--ttl: empty duration")},
      {"sign", claim("-5s"), bad("--ttl: expected a number before '-' in duration '-5s'")},
      {"release", claim("90", true), bad("--ttl is meaningless with --release; a released claim has no lease")},
      {"release, bad ttl", claim("5x", true),
       bad("--ttl is meaningless with --release; a released claim has no lease")},
  };
  check(cases);
}

TEST(Plan, Preferences) {
  // Builds the expected prefs command with only one field of the config patch set, chosen through
  // a pointer to that member.
  const auto patch = [](std::optional<bool> c::ConfigPatch::*field, bool value) {
    c::PrefsSet set;
    set.patch.*field = value;
    return cmd(set);
  };
  const std::string unknown = " — settable: dm_relay, remember_login, agent_events";
  // The value is checked before the name, so "nope maybe" reports the value. Values ignore case
  // (ON, No, fAlSe) but are echoed as typed. Names are case-sensitive and accept either a dash or
  // an underscore.
  const Case cases[] = {
      {"dm-relay ON", g::Set{"dm-relay", "ON"}, patch(&c::ConfigPatch::dm_relay, true)},
      {"remember_login no", g::Set{"remember_login", "No"}, patch(&c::ConfigPatch::remember_login, false)},
      {"agent-events 1", g::Set{"agent-events", "1"}, patch(&c::ConfigPatch::agent_events, true)},
      {"yes/off/false/0", g::Set{"dm_relay", "fAlSe"}, patch(&c::ConfigPatch::dm_relay, false)},
      {"bad value first", g::Set{"nope", "maybe"}, bad("`maybe` is not a boolean — use on/off, true/false, or 1/0")},
      {"value kept as typed", g::Set{"dm_relay", "Maybe"},
       bad("`Maybe` is not a boolean — use on/off, true/false, or 1/0")},
      {"unknown name", g::Set{"nope", "on"}, bad("unknown preference `nope`" + unknown)},
      {"name is case-sensitive", g::Set{"DM-relay", "on"}, bad("unknown preference `DM-relay`" + unknown)},
      {"server is not settable here", g::Set{"server", "on"}, bad("unknown preference `server`" + unknown)},
  };
  check(cases);
}

TEST(Plan, QuietSettings) {
  // An axis with no value is refused, and the message says nothing was changed. An unknown axis is
  // refused with the axis echoed as typed, and the check is case-sensitive.
  const Case cases[] = {
      {"presence, no value", g::Quiet{"presence", std::nullopt},
       bad("`tosk quiet presence <public|contacts|hidden>` — no value given, so nothing was changed")},
      {"dm, no value", g::Quiet{"dm", std::nullopt},
       bad("`tosk quiet dm <open|contacts|off>` — no value given, so nothing was changed")},
      {"not an axis", g::Quiet{"Dm", std::nullopt},
       bad("`tosk quiet Dm` — Dm is not an axis; run `tosk quiet` to see them")},
      {"set", g::Quiet{"dm", "contacts"}, cmd(c::QuietPolicySet{"dm", "contacts"})},
  };
  check(cases);
  // A refused pair carries the quiet rules' own text.
  const auto refused = plan(g::Quiet{"dm", "hidden"}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlanError::Kind::Invalid);
  EXPECT_EQ(refused.error().message, tosk_protocol::cmd::check_quiet_setting("dm", "hidden").error().message());
}

TEST(Plan, Board) {
  // post and reply join their words with spaces and refuse an empty text, unlike room say. In the
  // reply command the id comes before the subject. delete passes its kind through unchecked, and
  // flux plans a snapshot.
  const Case cases[] = {
      {"bare", g::Bbs{}, cmd(c::BbsList{20, std::nullopt})},
      {"list", g::Bbs{g::bbs::List{5}}, cmd(c::BbsList{5, std::nullopt})},
      {"thread", g::Bbs{g::bbs::Thread{9}}, cmd(c::BbsThread{9})},
      {"post", g::Bbs{g::bbs::Post{"s", {"a", "b"}}}, cmd(c::BbsPost{"s", "a b"})},
      {"post, no words", g::Bbs{g::bbs::Post{"s", {}}}, bad("usage: bbs post -s <subject> <text>")},
      {"reply", g::Bbs{g::bbs::Reply{"s", 4, {"a"}}}, cmd(c::BbsReply{4, "s", "a"})},
      {"reply, no words", g::Bbs{g::bbs::Reply{"s", 4, {}}}, bad("usage: bbs reply -s <subject> <id> <text>")},
      {"upvote", g::Bbs{g::bbs::Upvote{"reply", 3}}, cmd(c::BbsUpvote{"reply", 3})},
      {"delete", g::Bbs{g::bbs::Delete{"whatever", 3}}, cmd(c::BbsDelete{"whatever", 3})},
      {"flux", g::Bbs{g::bbs::Flux{}}, cmd(c::Snapshot{})},
  };
  check(cases);
}

// A planning refusal converted by plan_err keeps its message unchanged, maps to exit code 1, and
// has a null kind in its JSON form.
TEST(Plan, ARefusalIsAPlainErrorThatExitsOne) {
  const auto err = exec::plan_err({PlanError::Kind::Invalid, "`maybe` is not a boolean — use on/off, true/false, or 1/0"});
  EXPECT_EQ(err.message(), "`maybe` is not a boolean — use on/off, true/false, or 1/0");
  EXPECT_EQ(exit::code_for(err), 1u);
  EXPECT_EQ(error_json(err),
            R"({"error":{"code":1,"kind":null,"message":"`maybe` is not a boolean — use on/off, true/false, or 1/0"}})");
}

}  // namespace
}  // namespace tosk_cli::command::plan
