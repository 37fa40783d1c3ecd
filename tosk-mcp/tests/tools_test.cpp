// The tools against a scripted daemon: the command each sends, how each reply
// becomes a result, and how failures read.
#include <gtest/gtest.h>

#include "mcp_test_support.h"
#include "tosk_ipc/call_error.h"
#include "tosk_ipc/client.h"
#include "tosk_mcp/daemon_call.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_mcp::test {
namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;

// The hints that follow a refusal, a sentence of their own after it.
std::string confirm_hint(const std::string& policy = "~/.tosk/policy.json") {
  // The hint a "policy_confirm_*" refusal gets. It starts with ". " so it joins the daemon's
  // message as a separate sentence. The default path is the one expected when the environment sets
  // HOME but not TOSK_HOME.
  return ". No human can approve it over MCP, so retrying cannot help: ask the operator to run it from a shell, or "
         "to lower the capability in " +
         policy + ".";
}
// The hint shared by "policy_denied" and "not_permitted" refusals. It is built the same way as the
// confirm hint, with the policy path spliced in.
std::string denied_hint(const std::string& policy = "~/.tosk/policy.json") {
  return ". This capability is denied for agent callers. Only the operator can change that, in " + policy +
         ". Do not retry.";
}

// The whole message expected when the socket cannot be reached. Nothing from the underlying
// connect error appears in it.
std::string connect_sentence(const std::string& path) {
  return "could not connect to tosk daemon at " + path +
         " — is `tosk run` running? (`tosk daemon` is an alias)";
}

// The one connection carries two requests, the Hello and then the command. This test checks only
// the first, which must declare caller "mcp", the tool name and its version.
TEST(McpTools, DeclaresTheMcpCallerWhateverTosk_AgentSays) {
  auto run = run_tool("tosk_say", {{"text", "hi"}}, replying(resp::Sent{}));
  ASSERT_EQ(run.seen.size(), 2u);
  const auto* hello = run.seen[0].cmd.get_if<cmd::Hello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(*hello, (cmd::Hello{"mcp", "tosk-mcp", "0.42.28"}));
}

// A target that starts with "@" becomes a peer with exactly one "@" removed: "@@alice" gives peer
// "@alice" and "@" gives peer "". Anything else, including "" and a leading space, is a room taken
// verbatim. A missing or null target sends no target at all.
TEST(McpTools, SayTargets) {
  struct Case {
    Json args;
    std::optional<cmd::Target> target;
  };
  const Case cases[] = {
      {{{"target", "@alice"}}, cmd::Target::peer("alice")},
      {{{"target", "@@alice"}}, cmd::Target::peer("@alice")},
      {{{"target", "@"}}, cmd::Target::peer("")},
      {{{"target", "#3"}}, cmd::Target::room("#3")},
      {{{"target", ""}}, cmd::Target::room("")},
      {{{"target", " @bob"}}, cmd::Target::room(" @bob")},
      {Json::object(), std::nullopt},
      {{{"target", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["text"] = "yo";
    auto run = run_tool("tosk_say", args, replying(resp::Sent{}));
    ASSERT_TRUE(run.outcome) << args.dump();
    EXPECT_EQ(run.outcome->text, "sent");
    EXPECT_FALSE(run.outcome->structured);
    EXPECT_EQ(sent_command(run), cmd::Cmd(cmd::Send{"yo", c.target})) << args.dump();
  }
}

// Unlike tosk_say, the dm tool strips every leading "@" ("@@alice" gives "alice", "@" gives "").
// An "@" inside the nick, as in "a@b", is kept.
TEST(McpTools, DmDropsEveryLeadingAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"@@alice", "alice"}, {"bob", "bob"}, {"@", ""}, {"a@b", "a@b"}, {"", ""}};
  for (const auto& [nick, peer] : cases) {
    auto run = run_tool("tosk_dm", {{"nick", nick}, {"text", "hi"}}, replying(resp::Sent{}));
    ASSERT_TRUE(run.outcome) << nick;
    EXPECT_EQ(run.outcome->text, "sent");
    EXPECT_EQ(sent_command(run), cmd::Cmd(cmd::Send{"hi", cmd::Target::peer(peer)})) << nick;
  }
}

// Null args and null fields count as absent. The defaults are no convo, unread_only false, limit
// 50 and consumer "tosk-mcp". A limit of 0 or the largest u32 passes through unchanged. An empty
// listing reads "[]" and structured {"messages": []}.
TEST(McpTools, InboxCommandFields) {
  struct Case {
    Json args;
    cmd::InboxList sent;
  };
  const Case cases[] = {
      {Json::object(), {std::nullopt, false, 50, std::nullopt, "tosk-mcp"}},
      {nullptr, {std::nullopt, false, 50, std::nullopt, "tosk-mcp"}},
      {{{"convo", nullptr}, {"limit", nullptr}}, {std::nullopt, false, 50, std::nullopt, "tosk-mcp"}},
      {{{"convo", "@bob"}, {"unread_only", true}, {"limit", 0}}, {"@bob", true, 0, std::nullopt, "tosk-mcp"}},
      {{{"limit", 4294967295u}}, {std::nullopt, false, 4294967295u, std::nullopt, "tosk-mcp"}},
  };
  for (const auto& c : cases) {
    auto run = run_tool("tosk_inbox", c.args, replying(resp::InboxList{}));
    ASSERT_TRUE(run.outcome) << c.args.dump();
    EXPECT_EQ(sent_command(run), cmd::Cmd(c.sent)) << c.args.dump();
    EXPECT_EQ(run.outcome->text, "[]");
    EXPECT_EQ(run.outcome->structured, (Json{{"messages", Json::array()}}));
  }
}

// The text is a JSON array with keys sorted. "from", "trust" and "transport" nest under "prov",
// and kind and room_id are left out. The summary lines, unread counts and cursor of the reply
// never appear in it. The structured result wraps that same array.
TEST(McpTools, InboxGivesMessagesSortedWithoutKindOrRoom) {
  resp::InboxList reply;
  reply.lines = {"a summary line"};
  reply.unread = {tosk_protocol::InboxUnread{"@alice", 3, 1}};
  reply.cursor = 99;
  tosk_protocol::InboxMessage invite;
  invite.seq = 7;
  invite.convo = "@alice";
  invite.from = "alice";
  invite.text = "join \"us\"";
  invite.ts = 1700000000000;
  invite.trust = "known";
  invite.transport = "relay_sealed";
  invite.mention = false;
  invite.addressed = true;
  invite.kind = "invite";
  invite.room_id = "rdz_00112233445566778899aabbccddeeff";
  tosk_protocol::InboxMessage second = invite;
  second.seq = 8;
  second.kind = "message";
  second.room_id.reset();
  second.text = "hi";
  second.mention = true;
  reply.messages = {invite, second};

  auto run = run_tool("tosk_inbox", Json::object(), replying(reply));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->text,
            "[{\"addressed\":true,\"convo\":\"@alice\",\"mention\":false,\"prov\":{\"from\":\"alice\",\"transport\":"
            "\"relay_sealed\",\"trust\":\"known\"},\"seq\":7,\"text\":\"join \\\"us\\\"\",\"ts\":1700000000000},"
            "{\"addressed\":true,\"convo\":\"@alice\",\"mention\":true,\"prov\":{\"from\":\"alice\",\"transport\":"
            "\"relay_sealed\",\"trust\":\"known\"},\"seq\":8,\"text\":\"hi\",\"ts\":1700000000000}]");
  ASSERT_TRUE(run.outcome->structured);
  EXPECT_EQ(*run.outcome->structured, (Json{{"messages", Json::parse(run.outcome->text)}}));
}

// Builds a minimal message: "from" is the convo without its first character, and the text is "t"
// followed by the seq.
tosk_protocol::InboxMessage inbox_message(std::uint64_t seq, std::string convo) {
  tosk_protocol::InboxMessage m;
  m.seq = seq;
  // This line must read convo before the next line moves from it; swapped, "from" would be taken
  // from a moved-from string.
  m.from = convo.substr(1);
  m.convo = std::move(convo);
  m.text = "t" + std::to_string(seq);
  m.trust = "known";
  m.transport = "relay_sealed";
  return m;
}

// Builds a listing reply with only messages and unread counts set; every other field is left
// default.
resp::InboxList inbox_reply(std::vector<tosk_protocol::InboxMessage> messages,
                            std::vector<tosk_protocol::InboxUnread> unread = {}) {
  resp::InboxList out;
  out.messages = std::move(messages);
  out.unread = std::move(unread);
  return out;
}

// The inbox tool marks what it returned read for its own consumer, and says
// how many unread messages follow and how to read them. Each step is one
// connection of the tool call: the listing, the look-ups and the
// acknowledgement, in order.
TEST(McpTools, InboxMarksWhatItReturnedReadAndSaysWhatFollows) {
  using tosk_ipc::testing::FakeDaemon;
  using tosk_protocol::InboxUnread;
  // The consumer the tool names on every listing, ack and mark it sends.
  const std::string mcp = "tosk-mcp";
  // The expected all-conversation listing with a given limit. The tool uses limit 1 to fetch
  // unread counts and a small limit to probe how far a conversation leads.
  const auto summary = [&](std::uint32_t limit) {
    return cmd::Cmd(cmd::InboxList{std::nullopt, false, limit, std::nullopt, mcp});
  };
  // Expected acknowledgement of every message up to `through`, for this consumer.
  const auto ack = [&](std::uint64_t through) { return cmd::Cmd(cmd::InboxAck{mcp, through}); };
  // Expected mark of one conversation up to `through`, for this consumer.
  const auto mark = [&](std::string convo, std::uint64_t through) {
    return cmd::Cmd(cmd::InboxMark{mcp, std::move(convo), through});
  };
  const resp::InboxAcked acked{mcp, 0};
  using tosk_ipc::testing::answer;
  using tosk_ipc::testing::refuse;
  // One scenario: the tool arguments, what every connection after the first listing must ask and
  // how it is answered, and the expected "more" count and note. An empty note means none.
  struct Case {
    std::string name;
    Json args;
    // What each connection after the listing is asked, and answers.
    std::vector<std::pair<cmd::Cmd, tosk_ipc::testing::Step>> then;
    std::optional<std::uint64_t> more;
    std::string note;
  };
  // The first connection of every case answers with seqs 7 and 8 in "@alice", so every ack or mark
  // expected below goes through 8.
  const auto alice_page = inbox_reply({inbox_message(7, "@alice"), inbox_message(8, "@alice")});
  const std::string go_on =
      "call tosk_inbox again with this convo and \"unread_only\": true to read them (each call marks what it "
      "returns as read).";
  // First case: the unread counts 5 and 2 after the ack give more = 7. In the "al" case the mark
  // names "@alice", the conversation of the returned messages, not the argument. When the mark is
  // refused, a two-message probe shows seq 9 belongs to "#3", so the ack stops at 8. When the
  // probe shows "#3"'s seq 5 before seq 7, an ack would also mark "#3" read, so nothing is acked.
  const std::vector<Case> cases = {
      {"every conversation: marked through the last",
       {{"unread_only", true}},
       {{ack(8), answer(acked)},
        {summary(1), answer(inbox_reply({}, {InboxUnread{"@alice", 5, 0}, InboxUnread{"#3", 2, 0}}))}},
       7,
       "7 more unread messages follow: call tosk_inbox again to read them (each call marks what it returns as "
       "read)."},
      {"every conversation: nothing follows",
       Json::object(),
       {{ack(8), answer(acked)}, {summary(1), answer(inbox_reply({}))}},
       std::nullopt,
       ""},
      {"one conversation: marked in that conversation",
       {{"convo", "al"}, {"unread_only", true}},
       {{mark("@alice", 8), answer(acked)},
        {summary(1), answer(inbox_reply({}, {InboxUnread{"@alice", 1, 0}, InboxUnread{"#3", 1, 0}}))}},
       1,
       "1 more unread message in \"@alice\" follows: " + go_on},
      {"one conversation behind another's unread: marked in that conversation alone, and what follows it counted",
       {{"convo", "@alice"}, {"unread_only", true}},
       {{mark("@alice", 8), answer(acked)},
        {summary(1), answer(inbox_reply({}, {InboxUnread{"#3", 1, 0}, InboxUnread{"@alice", 8, 0}}))}},
       8,
       "8 more unread messages in \"@alice\" follow: " + go_on},
      {"a daemon that cannot mark one conversation: the cursor, as far as the conversation leads",
       {{"convo", "al"}, {"unread_only", true}},
       {{mark("@alice", 8), refuse("bad_request", "unknown command")},
        {summary(2),
         answer(inbox_reply({inbox_message(7, "@alice"), inbox_message(8, "@alice"), inbox_message(9, "#3")}))},
        {ack(8), answer(acked)},
        {summary(1), answer(inbox_reply({}, {InboxUnread{"@alice", 1, 0}, InboxUnread{"#3", 1, 0}}))}},
       1,
       "1 more unread message in \"@alice\" follows: " + go_on},
      {"a daemon that cannot mark, behind another's unread: nothing marked",
       {{"convo", "@alice"}},
       {{mark("@alice", 8), refuse("bad_request", "unknown command")},
        {summary(2), answer(inbox_reply({inbox_message(5, "#3"), inbox_message(7, "@alice")}))},
        {summary(1), answer(inbox_reply({}, {InboxUnread{"#3", 1, 0}, InboxUnread{"@alice", 60, 0}}))}},
       60,
       "60 more unread messages in \"@alice\" follow, after unread messages of other conversations: call "
       "tosk_inbox without a convo to read every unread message in order (each call marks what it returns as "
       "read)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first script serves the listing; each later script serves one step of `then`, each after
    // its own Hello.
    std::vector<FakeDaemon::Script> scripts{FakeDaemon::hello_then(answer(alice_page))};
    for (const auto& step : c.then) scripts.push_back(FakeDaemon::hello_then(step.second));
    FakeDaemon daemon(std::move(scripts));
    auto outcome = server_at(daemon.path()).call_tool("tosk_inbox", c.args);
    // The test waits for the fake daemon before reading what its connections recorded.
    daemon.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto conns = daemon.connections();
    // Exactly one connection per step plus the listing; an extra or missing exchange fails here.
    ASSERT_EQ(conns.size(), c.then.size() + 1);
    for (std::size_t i = 0; i < c.then.size(); ++i) {
      // Each later connection holds the Hello and then one command, so the command is at index 1.
      ASSERT_EQ(conns[i + 1].size(), 2u);
      EXPECT_EQ(conns[i + 1][1].cmd, c.then[i].first) << "connection " << i + 1;
    }
    EXPECT_EQ(Json::parse(outcome->text).size(), 2u);
    // "more" is absent from the structured result when nothing follows.
    EXPECT_EQ(outcome->structured->value("more", Json()), c.more ? Json(*c.more) : Json());
    // The note appears both on the outcome and in the structured result, or in neither.
    if (c.note.empty()) {
      EXPECT_FALSE(outcome->note);
      EXPECT_FALSE(outcome->structured->contains("note"));
    } else {
      EXPECT_EQ(outcome->note.value_or(""), c.note);
      EXPECT_EQ(outcome->structured->value("note", ""), c.note);
    }
  }
}

// A failed acknowledgement does not fail the call: the listing is still returned, with no note
// added.
TEST(McpTools, InboxThatCannotMarkReadStillAnswers) {
  resp::InboxList page;
  page.messages = {inbox_message(3, "@bob")};
  // Only the listing's connection is served; the acknowledgement finds none.
  auto run = run_tool("tosk_inbox", Json::object(), replying(page));
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(Json::parse(run.outcome->text).size(), 1u);
  EXPECT_FALSE(run.outcome->note);
}

// The nick is sent as given, "@" included, unlike tosk_dm. The reply is written as sorted-key
// JSON: an absent peer key becomes null and a last_seen of -1 passes through.
TEST(McpTools, WhoisPassesTheNickAndWritesSortedMembers) {
  resp::Whois keyless{"bob", true, 1700000000, std::nullopt, {"dk1", "dk2"}};
  auto run = run_tool("tosk_whois", {{"nick", "@bob"}}, replying(keyless));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(sent_command(run), cmd::Cmd(cmd::Whois{"@bob"}));
  EXPECT_EQ(run.outcome->text,
            R"({"device_keys":["dk1","dk2"],"last_seen":1700000000,"nick":"bob","online":true,"peer_key":null})");

  resp::Whois keyed{"carol", false, -1, "pk", {}};
  run = run_tool("tosk_whois", {{"nick", "carol"}}, replying(keyed));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->text, R"({"device_keys":[],"last_seen":-1,"nick":"carol","online":false,"peer_key":"pk"})");
}

// Unknown arguments are ignored and the command carries no fields. The text is the protocol's own
// JSON of the record, which keeps field order (nick, then fingerprint) instead of sorting keys.
TEST(McpTools, SnapshotKeepsTheRecordOrder) {
  tosk_protocol::SnapshotResponse snap;
  snap.nick = "alice";
  snap.fingerprint = "abcd";
  snap.contacts = {"bob"};
  snap.authenticated = true;
  auto run = run_tool("tosk_snapshot", {{"ignored", 1}}, replying(resp::Snapshot{snap}));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(sent_command(run), cmd::Cmd(cmd::Snapshot{}));
  EXPECT_EQ(run.outcome->text, tosk_protocol::to_json_text(snap));
  EXPECT_TRUE(run.outcome->text.starts_with(R"({"nick":"alice","fingerprint":"abcd",)")) << run.outcome->text;
}

// Only the text is checked against a limit. A negative thread and a 20000-byte subject reach the
// daemon unchanged.
TEST(McpTools, BoardToolsNameTheNewId) {
  auto post = run_tool("tosk_post", {{"subject", "s"}, {"text", "t"}}, replying(resp::BbsPosted{41}));
  ASSERT_TRUE(post.outcome);
  EXPECT_EQ(post.outcome->text, "posted thread 41");
  EXPECT_EQ(sent_command(post), cmd::Cmd(cmd::BbsPost{"s", "t"}));

  auto reply = run_tool("tosk_reply", {{"thread", -5}, {"subject", std::string(20000, 's')}, {"text", "t"}},
                        replying(resp::BbsPosted{42}));
  ASSERT_TRUE(reply.outcome) << reply.outcome.error().message;
  EXPECT_EQ(reply.outcome->text, "replied 42");
  EXPECT_EQ(sent_command(reply), cmd::Cmd(cmd::BbsReply{-5, std::string(20000, 's'), "t"}));
}

// When a tool gets a Status where another reply is expected, say and dm accept it and report
// "sent". The other tools fail with -32603 "unexpected daemon reply".
TEST(McpTools, ReplyOfAnotherKind) {
  struct Case {
    std::string tool;
    Json args;
    bool accepted;
  };
  const Case cases[] = {
      {"tosk_say", {{"text", "x"}}, true},
      {"tosk_dm", {{"nick", "bob"}, {"text", "x"}}, true},
      {"tosk_post", {{"subject", "s"}, {"text", "x"}}, false},
      {"tosk_reply", {{"thread", 1}, {"subject", "s"}, {"text", "x"}}, false},
      {"tosk_inbox", Json::object(), false},
      {"tosk_snapshot", Json::object(), false},
      {"tosk_whois", {{"nick", "bob"}}, false},
  };
  for (const auto& c : cases) {
    auto run = run_tool(c.tool, c.args, replying(resp::Status{}));
    if (c.accepted) {
      ASSERT_TRUE(run.outcome) << c.tool;
      EXPECT_EQ(run.outcome->text, "sent");
    } else {
      ASSERT_FALSE(run.outcome) << c.tool;
      EXPECT_EQ(run.outcome.error(), (RpcError{-32603, "unexpected daemon reply"})) << c.tool;
    }
  }
}

// A refusal reads "code: message", followed by a hint chosen by exact code; "Policy_denied" gets
// none. A final full stop of the message is dropped before the hint so no double stop appears.
// Context added to a refusal does not show. An unreachable daemon reads as the connect sentence
// alone.
TEST(McpTools, ToolErrorReadsTheDaemonsRefusal) {
  auto refusal = [](std::string code, std::string msg) { return tosk_ipc::IpcCallError{code, msg}.to_error(); };
  auto wrapped = refusal("policy_denied", "send.bbs denied for mcp");
  wrapped.context("post");
  // A failed response with neither a result nor an error record cannot be decoded. It reads as
  // "unknown: unknown error".
  auto no_record = tosk_ipc::IpcClient::decode_response(tosk_ipc::IpcResponse{"r1", false, std::nullopt, std::nullopt});
  ASSERT_FALSE(no_record);
  auto unreachable = tosk_protocol::Error("connect_failed", "No such file or directory");
  unreachable.context(connect_sentence("/x.sock"));
  const std::pair<tosk_protocol::Error, std::string> cases[] = {
      {refusal("policy_confirm_required", "x"), "policy_confirm_required: x" + confirm_hint()},
      {refusal("policy_confirm_denied", "no"), "policy_confirm_denied: no" + confirm_hint()},
      {refusal("policy_confirm_timeout", "late"), "policy_confirm_timeout: late" + confirm_hint()},
      {refusal("policy_denied", "d"), "policy_denied: d" + denied_hint()},
      {refusal("not_permitted", "n"), "not_permitted: n" + denied_hint()},
      {refusal("policy_rate_limited", "wait 2s"),
       "policy_rate_limited: wait 2s. Rate limited. Retry after the delay named above."},
      {refusal("policy_denied", "ends with a stop."), "policy_denied: ends with a stop" + denied_hint()},
      {refusal("no_focus", "no focused target"), "no_focus: no focused target"},
      {refusal("Policy_denied", "d"), "Policy_denied: d"},
      {wrapped, "policy_denied: send.bbs denied for mcp" + denied_hint()},
      {no_record.error(), "unknown: unknown error"},
      {tosk_ipc::daemon_closed(), "daemon closed connection"},
      {unreachable, connect_sentence("/x.sock")},
  };
  // With HOME set but no TOSK_HOME, the hints name "~/.tosk/policy.json".
  const auto no_home = tosk_ipc::testing::env_of({{"HOME", "/home/someone"}});
  for (const auto& [err, message] : cases) {
    EXPECT_EQ(tool_error(err, no_home), (RpcError{-32603, message})) << err.message();
  }
  // The policy file named is the one of the home in use.
  const auto elsewhere = tosk_ipc::testing::env_of({{"HOME", "/home/someone"}, {"TOSK_HOME", "/srv/agent-home"}});
  // When TOSK_HOME is set, the hint names "policy.json" inside it, whatever HOME says.
  EXPECT_EQ(tool_error(refusal("policy_denied", "d"), elsewhere),
            (RpcError{-32603, "policy_denied: d" + denied_hint("/srv/agent-home/policy.json")}));
  EXPECT_EQ(tool_error(refusal("policy_confirm_required", "x"), elsewhere),
            (RpcError{-32603, "policy_confirm_required: x" + confirm_hint("/srv/agent-home/policy.json")}));
}

// The same error readings arrive through real socket exchanges, each with code -32603.
TEST(McpTools, FailedExchangesOverTheSocket) {
  // A refusal, an error answer without a record, and a daemon that hangs up.
  auto refused = run_tool("tosk_post", {{"subject", "s"}, {"text", "t"}}, refusing("policy_denied", "no board"));
  EXPECT_EQ(refused.outcome.error(), (RpcError{-32603, "policy_denied: no board" + denied_hint()}));

  auto bare = run_tool("tosk_whois", {{"nick", "bob"}}, [](const IpcRequest& req) {
    return IpcResponse{req.id, false, std::nullopt, std::nullopt};
  });
  EXPECT_EQ(bare.outcome.error(), (RpcError{-32603, "unknown: unknown error"}));

  // This daemon answers the Hello, reads the command and hangs up without answering it.
  tosk_ipc::testing::FakeDaemon hangs_up([](tosk_ipc::testing::FakeConn& conn) {
    conn.answer_hello();
    conn.next_request();
    conn.close();
  });
  const ToskMcp server = server_at(hangs_up.path());
  auto closed = server.call_tool("tosk_snapshot", nullptr);
  EXPECT_EQ(closed.error(), (RpcError{-32603, "daemon closed connection"}));
}

// A refused Hello is not fatal: the command still goes out on the same connection and its reply is
// used.
TEST(McpTools, RefusedHelloStillSendsTheCommand) {
  tosk_ipc::testing::FakeDaemon daemon([](tosk_ipc::testing::FakeConn& conn) {
    auto hello = conn.next_request();
    conn.send_response(IpcResponse::failure(hello.id, "bad_hello", "no"));
    auto req = conn.next_request();
    conn.send_response(IpcResponse::success(req.id, resp::Sent{}));
  });
  const ToskMcp server = server_at(daemon.path());
  auto out = server.call_tool("tosk_say", {{"text", "hi"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "sent");
}

// The limit counts bytes, not characters: 3000 "€" take 3 bytes each, 9000 in all, and are
// refused. A text of exactly 8192 bytes passes the check and fails only at the dead socket, which
// proves the check comes first. Refusals use -32602, while connection failures use -32603.
TEST(McpTools, TextLimitComesBeforeAnyConnection) {
  const std::string limit_message = "text exceeds 8192 bytes; send less rather than be truncated";
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "€";
  ASSERT_EQ(euros.size(), 9000u);
  const std::string tools[] = {"tosk_say", "tosk_dm", "tosk_post", "tosk_reply"};
  const ToskMcp server = server_at(dead_socket());
  for (const auto& tool : tools) {
    for (const auto& [text, error] : std::vector<std::pair<std::string, RpcError>>{
             {std::string(8192, 'a'), RpcError{-32603, connect_sentence(dead_socket())}},
             {std::string(8193, 'a'), RpcError{-32602, limit_message}},
             {euros, RpcError{-32602, limit_message}},
         }) {
      // One argument set serves all four tools; each reads the fields it needs.
      Json args{{"nick", "@bob"}, {"subject", "s"}, {"thread", 1}, {"text", text}};
      auto out = server.call_tool(tool, args);
      ASSERT_FALSE(out) << tool;
      EXPECT_EQ(out.error(), error) << tool << " " << text.size();
    }
  }
}

// With an empty environment no socket path can be derived. The call fails with "no cache dir".
TEST(McpTools, NoSocketPath) {
  const ToskMcp server(tosk_ipc::testing::env_of({}));
  auto out = server.call_tool("tosk_snapshot", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (RpcError{-32603, "no cache dir"}));
}

// The server reads the environment on each call and remembers no failure. A shared string lets the
// test move the socket after the server is built.
TEST(McpTools, KeepsNothingBetweenCalls) {
  // The first call finds no daemon; once one listens there, the next succeeds.
  auto socket = std::make_shared<std::string>(dead_socket());
  // Only TOSK_SOCKET is answered; every other lookup finds nothing.
  const ToskMcp server([socket](std::string_view name) -> std::optional<std::string> {
    if (name == "TOSK_SOCKET") return *socket;
    return std::nullopt;
  });
  auto first = server.call_tool("tosk_say", {{"text", "hi"}});
  EXPECT_EQ(first.error(), (RpcError{-32603, connect_sentence(dead_socket())}));
  tosk_ipc::testing::FakeDaemon daemon([](tosk_ipc::testing::FakeConn& conn) {
    conn.answer_hello();
    auto req = conn.next_request();
    conn.send_response(IpcResponse::success(req.id, resp::Sent{}));
  });
  *socket = daemon.path();
  // The same server object reaches the daemon now listening at the new path.
  auto second = server.call_tool("tosk_say", {{"text", "hi"}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->text, "sent");
}

}  // namespace
}  // namespace tosk_mcp::test
