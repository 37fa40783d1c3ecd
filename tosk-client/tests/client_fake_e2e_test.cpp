// The real `tosk` against the shared fake daemon: what each routed verb
// sends, on how many connections, and what it prints and exits with for
// each answer, refusal or silence.
#include <gtest/gtest.h>

#include <future>

#include "daemon_process.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_test::fake_client {
namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace fake = tosk_ipc::testing;
using fake::FakeDaemon;
using tosk_protocol::CmdResponse;
using Env = std::map<std::string, std::string>;

// A world whose socket is the fake's.
Env env_with(const World& w, const FakeDaemon& d) {
  // Copies the world's environment and points `TOSK_SOCKET` at the fake's path, so every client
  // started with it reaches the fake and nothing else.
  auto env = w.env();
  env["TOSK_SOCKET"] = d.path();
  return env;
}

// Builds a status answer with nick "ann", the given relay state and `authenticated` set, and every
// other field left at its default; `status_human` is the human rendering of the default call.
CmdResponse status_answer(std::string relay = "connected") {
  tosk_protocol::StatusResponse s;
  s.nick = "ann";
  s.relay = std::move(relay);
  s.authenticated = true;
  return CmdResponse{resp::Status{std::move(s)}};
}
// The fingerprint text here shows up verbatim as the `fingerprint:` line when `status` prints for
// people.
const CmdResponse whoami_answer{resp::Whoami{"ann", "0a1b2c3d…", std::nullopt}};

// The human `status` output for `status_answer()` with no fingerprint line: flux shows as "—",
// focus and rooms as "(none)". Cases where `whoami` fails expect exactly this.
const std::string status_human = "nick: ann  flux: —\nrelay: connected  auth: ok\nfocus: (none)\nrooms: (none)\n";

// Each refusal code keeps its own exit code (policy_denied 5, claim_held 10,
// policy_confirm_timeout 7), and an unknown code exits 1. Stderr always gets "Error: code:
// message". Stdout gets the JSON error only when the pre-scan has already seen `-o json` as two
// separate words.
TEST(FakeDaemonClient, RefusalsKeepTheirExitCodeAndReachStdoutAsJsonOnlyWhenPrescanned) {
  struct Case {
    std::vector<std::string> words;
    std::string code;
    std::string message;
    int exit;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-o", "json", "status"}, "policy_denied", "nope", 5,
       R"({"error":{"code":5,"kind":"policy_denied","message":"policy_denied: nope"}})"
       "\n",
       "Error: policy_denied: nope\n"},
      // The parser reads `-ojson`; the pre-scan does not, so no JSON error.
      {{"status", "-ojson"}, "policy_denied", "nope", 5, "", "Error: policy_denied: nope\n"},
      {{"status"}, "claim_held", "x", 10, "", "Error: claim_held: x\n"},
      {{"status"}, "policy_confirm_timeout", "x", 7, "", "Error: policy_confirm_timeout: x\n"},
      // Codes are matched exactly.
      {{"status"}, "Policy_denied", "x", 1, "", "Error: Policy_denied: x\n"},
      // A terminal never sees a raw escape; the JSON keeps it, escaped.
      {{"-o", "json", "snapshot"}, "policy_denied", "a\x1b[2Jb", 5,
       R"({"error":{"code":5,"kind":"policy_denied","message":"policy_denied: a\u001b[2Jb"}})"
       "\n",
       "Error: policy_denied: a\\x1b[2Jb\n"},
  };
  // A fresh World and FakeDaemon for each case, so no connection or state carries over between
  // cases.
  for (const auto& c : cases) {
    World w;
    // The fake answers `hello` and then refuses the one command with the case's code and message.
    FakeDaemon d(FakeDaemon::hello_then(fake::refuse(c.code, c.message)));
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, c.exit) << testing::PrintToString(c.words);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Checked in every case, not only the escape case: stderr renders ESC as the four characters
    // `\x1b`, so no raw escape byte reaches a terminal.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
}

TEST(FakeDaemonClient, TheAtShorthandSendsTheWordsAsTyped) {
  // A successful send answer; the JSON rendering below shows its first two fields as `delivered` 1
  // and `relayed` false.
  const CmdResponse sent{resp::SendResult{1, false, 7}};
  struct Case {
    std::vector<std::string> words;
    std::string text;
    std::string out;
  };
  // In the second case "-o json" after the nick becomes part of the sent text ("hello world -o
  // json"), yet the output is still JSON because the pre-scan saw those words.
  const Case cases[] = {
      {{"@bob", "hello", "world"}, "hello world",
       "sent to 1 peer(s) — acknowledged: it is in their inbox\n"},
      // Everything after the nick is the message; the format still follows the pre-scan.
      {{"@bob", "hello", "world", "-o", "json"}, "hello world -o json",
       R"({"delivered":1,"relayed":false,"queued":false,"mailboxed":null,"unconfirmed":false,"kept":false,"target":"bob"})"
       "\n"},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(sent)));
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Waits for the fake's script to finish, so `log()` and `seen()` are complete before they are
    // read.
    d.join();
    // One connection: entry `r1` is the `hello` request and `r2` the command. The shorthand sends
    // `send`, not a separate verb.
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 send"}));
    ASSERT_EQ(d.seen().size(), 2u);
    // `seen()[0]` is the `hello`; index 1 is the command, which must carry the joined text and a
    // peer target of "bob".
    EXPECT_EQ(d.seen()[1].cmd, (cmd::Cmd{cmd::Send{c.text, cmd::Target::peer("bob")}}));
  }

  // A refusal of the shorthand under `-o json` behaves like any routed verb: exit 5 for
  // not_permitted and a JSON error on stdout.
  World w;
  FakeDaemon d(FakeDaemon::hello_then(fake::refuse("not_permitted", "no")));
  const auto r = run_tosk(env_with(w, d), {"@bob", "hi", "-o", "json"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, R"({"error":{"code":5,"kind":"not_permitted","message":"not_permitted: no"}})"
                   "\n");
}

TEST(FakeDaemonClient, ConsentVerbsSendTheirCommandAndRenderTheAnswer) {
  const CmdResponse one_prompt{resp::PolicyPending{{tosk_protocol::PolicyPrompt{"p1", "bot", "send.dm", "dm bob"}}}};
  struct Case {
    std::vector<std::string> words;
    cmd::Cmd sent;
    CmdResponse answer;
    std::string out;
    int code = 0;
    std::string err;
  };
  // Shared text for a `PolicyDecided{false}` answer. It is reported on stderr with exit 1, and
  // under JSON as an error whose `kind` is null, because no daemon code was involved.
  const std::string unknown = "no pending request p1 (unknown, already answered or timed out) — `tosk pending` lists "
                              "what is waiting";
  const Case cases[] = {
      {{"approve", "p1"}, cmd::PolicyDecide{"p1", true}, CmdResponse{resp::PolicyDecided{true}},
       "approved p1 — the held request runs now\n"},
      {{"deny", "p1"}, cmd::PolicyDecide{"p1", false}, CmdResponse{resp::PolicyDecided{true}},
       "denied p1 — the held request is refused\n"},
      // A token that decided nothing is a failure, not a line on success.
      {{"approve", "p1"}, cmd::PolicyDecide{"p1", true}, CmdResponse{resp::PolicyDecided{false}}, "", 1,
       "Error: " + unknown + "\n"},
      {{"deny", "p1"}, cmd::PolicyDecide{"p1", false}, CmdResponse{resp::PolicyDecided{false}}, "", 1,
       "Error: " + unknown + "\n"},
      {{"-o", "json", "approve", "p1"}, cmd::PolicyDecide{"p1", true}, CmdResponse{resp::PolicyDecided{false}},
       R"({"error":{"code":1,"kind":null,"message":")" + unknown + "\"}}\n", 1, "Error: " + unknown + "\n"},
      {{"pending"}, cmd::PolicyPending{}, CmdResponse{resp::PolicyPending{}}, "nothing waiting on you\n"},
      {{"-o", "json", "approve", "p1"}, cmd::PolicyDecide{"p1", true}, CmdResponse{resp::PolicyDecided{true}},
       R"({"policy_decided":{"resolved":true}})"
       "\n"},
      // Members sorted, not in declaration order.
      {{"pending", "-o", "json"}, cmd::PolicyPending{}, one_prompt,
       R"({"policy_pending":{"prompts":[{"agent_label":"bot","capability":"send.dm","summary":"dm bob","token":"p1"}]}})"
       "\n"},
  };
  // Each case expects exactly one connection carrying `hello` and then the verb's command; stderr
  // is compared only for the failing cases.
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(c.answer)));
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.words);
    if (c.code != 0) {
      EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.words);
    }
    d.join();
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[1].cmd, c.sent);
  }
}

// People also hear of a damaged contact list.
TEST(FakeDaemonClient, StatusAddsTheFingerprintOnlyForPeople) {
  // For people, `status` opens three connections (status, whoami, contacts_list), each starting
  // with `hello`. JSON and binary output stop after the first, which is why each case carries its
  // own script list and expected log.
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeDaemon::Script> scripts;
    std::string out;
    std::vector<std::string> log;
  };
  // Built once and copied into several cases' script lists; each case gets its own FakeDaemon, so
  // the copies do not interfere.
  const auto status_conn = FakeDaemon::hello_then(fake::answer(status_answer()));
  const auto contacts_conn = FakeDaemon::hello_then(fake::answer(CmdResponse{resp::ContactsList{}}));
  const std::vector<std::string> human_log{"r1 hello", "r2 status",        "r1 hello",
                                           "r2 whoami", "r1 hello", "r2 contacts_list"};
  // The binary literal is split after `\x03` and `\x09` because a hex escape would otherwise
  // swallow the following hex letters 'a' and 'c'. It is built with the explicit length 21 because
  // the bytes include NULs, which would otherwise end the string early.
  const Case cases[] = {
      {{"status"},
       {status_conn, FakeDaemon::hello_then(fake::answer(whoami_answer)), contacts_conn},
       "nick: ann  flux: —\nfingerprint: 0a1b2c3d…\nrelay: connected  auth: ok\nfocus: (none)\nrooms: (none)\n",
       human_log},
      // A refused `whoami` costs the line, not the verb.
      {{"status"},
       {status_conn, FakeDaemon::hello_then(fake::refuse("policy_denied", "no")), contacts_conn},
       status_human,
       human_log},
      {{"status"},
       {status_conn, FakeDaemon::hello_then(fake::answer(CmdResponse{resp::Subscribed{}})), contacts_conn},
       status_human,
       human_log},
      // A damaged contact list is said; any other refusal of the listing is not.
      {{"status"},
       {status_conn, FakeDaemon::hello_then(fake::refuse("policy_denied", "no")),
        FakeDaemon::hello_then(fake::refuse("contacts_damaged", "the contact list is damaged: /h/contacts.dat"))},
       status_human + "contacts: DAMAGED — the contact list is damaged: /h/contacts.dat\n",
       human_log},
      {{"status"},
       {status_conn, FakeDaemon::hello_then(fake::refuse("policy_denied", "no")),
        FakeDaemon::hello_then(fake::refuse("policy_denied", "no"))},
       status_human,
       human_log},
      {{"-o", "json", "status"},
       {status_conn},
       R"({"status":{"auth_error":null,"authenticated":true,"flux":null,"focus":null,"nick":"ann","policy_notice":null,"relay":"connected","rooms":[]}})"
       "\n",
       {"r1 hello", "r2 status"}},
      // The form of the status record scripts read: no policy notice at its end.
      {{"-o", "binary", "status"},
       {status_conn},
       std::string("\x02\x03" "ann\x00\x00\x09" "connected\x01\x00\x00\n", 21),
       {"r1 hello", "r2 status"}},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(c.scripts);
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.words);
    // Stops the fake before reading its log, since these cases end with several connections rather
    // than one script to join.
    d.stop();
    EXPECT_EQ(d.log(), c.log);
    // Each script serves exactly one connection, so the count of connections must equal the count
    // of scripts; an extra or missing lookup would break this.
    EXPECT_EQ(d.connections().size(), c.scripts.size());
  }
}

// `snap` sets only the nick, but the human rendering prints "relay: connected". The log shows a
// second connection asking `status` after `snapshot`.
TEST(FakeDaemonClient, SnapshotChecksItsVariantOnlyForPeople) {
  tosk_protocol::SnapshotResponse snap;
  snap.nick = "ann";
  const CmdResponse snapshot{resp::Snapshot{snap}};
  {
    World w;
    FakeDaemon d({FakeDaemon::hello_then(fake::answer(snapshot)), FakeDaemon::hello_then(fake::answer(status_answer()))});
    const auto r = run_tosk(env_with(w, d), {"snapshot"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "nick:    ann\nrelay:   connected\nfocus: (none)\nrooms:\n  (none)\ncontacts:\n  (none)\nrecent:\n  (nothing "
              "yet)\n");
    d.stop();
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 snapshot", "r1 hello", "r2 status"}));
  }
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  // When the answer is not a snapshot, the human form fails with exit 1. JSON prints whatever
  // variant arrived and exits 0.
  const Case wrong_variant[] = {
      {{"snapshot"}, 1, "", "Error: unexpected snapshot response\n"},
      {{"-o", "json", "snapshot"}, 0, "{\"subscribed\":{\"subscribed\":true}}\n", ""},
  };
  for (const auto& c : wrong_variant) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(CmdResponse{resp::Subscribed{}})));
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FakeDaemonClient, ShutdownOnlyAsksAnAnsweringDaemon) {
  {
    World w;
    // The fake answers `hello` and then closes without answering `shutdown`; the client reports
    // this with exit 1 and prints nothing to stdout.
    FakeDaemon d(FakeDaemon::hello_then(fake::CloseUnanswered{}));
    const auto r = run_tosk(env_with(w, d), {"shutdown"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: daemon closed connection\n");
  }
  {
    // A daemon that refuses `hello` is still running: the command goes on that
    // connection, and nothing is started even though starting is allowed.
    World w;
    // One script on one connection: the `hello` is refused and the next request, `shutdown`, is
    // answered.
    FakeDaemon d(FakeDaemon::steps({fake::refuse("bad_frame", "hello?"), fake::answer(CmdResponse{resp::ShuttingDown{}})}));
    auto env = env_with(w, d);
    // Removing this variable allows the client to start a daemon. The missing daemon.log checked
    // below shows it did not, because a refused `hello` still counts as a running daemon.
    env.erase("TOSK_NO_SPAWN");
    const auto r = run_tosk(env, {"-o", "json", "shutdown"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"lines":["daemon shutdown requested"],"ok":true})"
                     "\n");
    d.stop();
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 shutdown"}));
    EXPECT_EQ(d.connections().size(), 1u);
    EXPECT_FALSE(fs::exists(w.home() / "cache" / "daemon.log"));
  }
  {
    // Nothing can listen below a regular file.
    World w;
    // A socket path under a regular file can never be bound, so no daemon can be there. `shutdown`
    // then prints "no daemon running" and exits 0 without trying to start one.
    std::ofstream(w.root() / "plain") << "x";
    auto env = w.env();
    env["TOSK_SOCKET"] = (w.root() / "plain" / "tosk.sock").string();
    const auto r = run_tosk(env, {"shutdown"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "no daemon running\n");
    EXPECT_EQ(r.err, "");
  }
}

// With no words the client shows the dashboard: status, room list and a bbs list on three
// connections. It falls back to an offline summary when `status` is refused, and under JSON it
// prints only the status record.
TEST(FakeDaemonClient, TheDashboardShowsUpToThreeThreadsAndFallsBackOffline) {
  std::vector<tosk_protocol::BbsThread> threads;
  // Four threads, one more than the dashboard shows, so the full-board check can confirm the
  // fourth is dropped.
  for (int i = 1; i <= 4; ++i) {
    tosk_protocol::BbsThread t;
    t.id = i;
    t.nick = tosk_protocol::Nick::from_stored("poster");
    t.subject = "subject-" + std::to_string(i);
    t.text = "body";
    t.pot = tosk_protocol::Flux{"0"};
    threads.push_back(t);
  }
  const CmdResponse board{resp::BbsList{threads}};
  const CmdResponse rooms{resp::RoomList{}};
  // The first two connections always succeed; only the third (the board) varies between cases.
  const auto online = [&](fake::Step third) {
    return std::vector<FakeDaemon::Script>{FakeDaemon::hello_then(fake::answer(status_answer())),
                                           FakeDaemon::hello_then(fake::answer(rooms)),
                                           FakeDaemon::hello_then(std::move(third))};
  };
  // The nick the daemon's status names; the settings hold none.
  const std::string head = "nick:    ann  ◎ — flux\nfocus: (none)\nrooms:\n  (none)\nbbs:\n";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<FakeDaemon::Script> scripts;
    std::string out;
  };
  // The fallback shown when `status` fails: the nick comes from settings ("anon") rather than the
  // daemon, and no room or board lookup follows.
  const std::string offline =
      "nick:    anon\ndaemon:  (not running — commands will auto-start it)\nrooms:   —\nbbs:     —\n";
  const Case cases[] = {
      {"refused board", {}, online(fake::refuse("not_available", "later")), head + "  (no posts)\n"},
      {"silent board", {}, online(fake::Silent{}), head + "  (no posts)\n"},
      {"json", {"-o", "json"}, online(fake::answer(board)),
       R"({"status":{"auth_error":null,"authenticated":true,"flux":null,"focus":null,"nick":"ann","policy_notice":null,"relay":"connected","rooms":[]}})"
       "\n"},
      {"status refused", {}, {FakeDaemon::hello_then(fake::refuse("policy_denied", "no"))}, offline},
      {"offline under json too", {"-o", "json"}, {FakeDaemon::hello_then(fake::refuse("policy_denied", "no"))},
       R"j({"lines":["nick:    anon","daemon:  (not running — commands will auto-start it)","rooms:   —","bbs:     —"],"ok":true})j"
       "\n"},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(c.scripts);
    const auto r = run_tosk(env_with(w, d), c.words);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }

  // The full board: the output must start with `head`, list three subjects and end with the
  // pointer to `tosk bbs`.
  World w;
  FakeDaemon d(online(fake::answer(board)));
  const auto r = run_tosk(env_with(w, d), {});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  (run `tosk bbs` for full list)\n")) << r.out;
  // Three threads in order, each on an indented line; a fourth the daemon
  // sent anyway is not shown.
  std::size_t previous = head.size();
  // Each subject must come after the previous one, giving order, and sit on a line beginning with
  // two spaces. `rfind('\n', found) + 1` is the start of the line holding the subject.
  for (int i = 1; i <= 3; ++i) {
    const auto found = r.out.find("subject-" + std::to_string(i));
    ASSERT_NE(found, std::string::npos) << r.out;
    EXPECT_GT(found, previous);
    EXPECT_EQ(r.out.compare(r.out.rfind('\n', found) + 1, 2, "  "), 0) << r.out;
    previous = found;
  }
  EXPECT_EQ(r.out.find("subject-4"), std::string::npos) << r.out;
  d.stop();
  EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 status", "r1 hello", "r2 room_list", "r1 hello",
                                               "r2 bbs_list"}));
  // The third connection's second request is the board query, and it asks for 3 threads.
  EXPECT_EQ(d.connections()[2][1].cmd, (cmd::Cmd{cmd::BbsList{3, std::nullopt}}));
}

// Starts the process directly, not through `run_tosk`, so its stdout can be closed before the fake
// answers. The report write then hits a closed pipe, and the client must exit 1 with an error
// instead of being killed.
TEST(FakeDaemonClient, AClosedStdoutIsAWriteErrorNotADeath) {
  World w;
  std::promise<void> closed;
  std::shared_future<void> reader_gone = closed.get_future().share();
  // The lambda captures a `shared_future` by value. The fake's thread blocks on it until the test
  // has closed stdout, which orders the close before the answer.
  FakeDaemon d(FakeDaemon::Script([reader_gone](fake::FakeConn& conn) {
    conn.answer_hello();
    auto req = conn.next_request();
    // Answers only once nobody reads the client's output.
    reader_gone.wait();
    conn.send_response(tosk_ipc::IpcResponse::success(req.id, status_answer()));
    // Keeps reading until the client disconnects, so the fake does not close first and turn the
    // result into a connection error.
    conn.drain_until_closed();
  }));
  Process p({exe, "status", "-o", "json"}, env_with(w, d));
  p.close_stdout();
  closed.set_value();
  // `wait_exit` yields nothing if the process is still running after 30 s. `ASSERT_TRUE` stops the
  // test there rather than dereferencing an empty result.
  const auto code = p.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(p.err(), "Error: write the report: Broken pipe\n");
}

}  // namespace
}  // namespace tosk_test::fake_client
