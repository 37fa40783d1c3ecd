// `tosk wait` and `tosk inbox` against the shared fake daemon: the requests
// they send, how often, what they print and exit with, and what the inbox
// marks read.
#include <gtest/gtest.h>

#include "stream_fake_e2e_test.h"
#include "tosk_view/testing/mark_read_cases.h"

namespace tosk_test::inbox_fake {
namespace {

using namespace stream_fake;
using tosk_protocol::InboxMessage;

// Builds a Recv answer whose cursor is the seq of the last message, or 0 when there are none; for
// `two` that gives cursor 4, the count `wait --ack` must later acknowledge.
CmdResponse recv_of(std::vector<InboxMessage> messages) {
  tosk_protocol::RecvBatch batch;
  batch.messages = std::move(messages);
  batch.cursor = batch.messages.empty() ? 0 : batch.messages.back().seq;
  return CmdResponse{resp::Recv{batch}};
}
InboxMessage msg(std::uint64_t seq, std::string convo, std::string from, std::string text) {
  return InboxMessage{.seq = seq, .convo = std::move(convo), .from = std::move(from), .text = std::move(text)};
}
// The Recv the client is expected to send: max is always 50 here, and `wait_ms` is the `--wait`
// seconds times 1000 (30 gives 30'000), with 0 when `--wait` is not given.
cmd::Cmd recv_cmd(std::uint32_t wait_ms, cmd::RecvFilter filter = cmd::RecvFilter::all) {
  cmd::Recv r;
  r.filter = filter;
  r.max = 50;
  r.wait_ms = wait_ms;
  return cmd::Cmd{r};
}
// Byte-for-byte copy, so binary output can be compared with what `tosk` wrote to stdout.
std::string as_text(const tosk_protocol::Bytes& b) { return std::string(b.begin(), b.end()); }

// Two messages in different conversations with seqs 3 and 4, so a batch of them carries cursor 4.
const std::vector<InboxMessage> two = {msg(3, "@alice", "alice", "hi"), msg(4, "@bob", "bob", "yo")};

// An empty batch must exit with 4 and a non-empty one with 0, in each output format; every case
// gets a fresh world and fake so no state carries over.
TEST(WaitFake, WhatArrivedAndTheExitCode) {
  struct Case {
    std::vector<std::string> words;
    CmdResponse answer;
    int code;
    std::string out;
  };
  // The json and binary cases show the whole response printed as-is with a trailing newline, even
  // when it holds no messages.
  const Case cases[] = {
      {{"wait"}, recv_of({}), 4, ""},
      {{"-o", "json", "wait"}, recv_of({}), 4, "{\"recv\":{\"messages\":[],\"cursor\":0,\"more\":false}}\n"},
      {{"-o", "binary", "wait"}, recv_of({}), 4, as_text(tosk_protocol::encode(recv_of({}))) + "\n"},
      {{"wait"}, recv_of(two), 0, "[3] @alice alice: hi\n[4] @bob bob: yo\n"},
      {{"-o", "binary", "wait"}, recv_of(two), 0, as_text(tosk_protocol::encode(recv_of(two))) + "\n"},
      // No raw terminal controls from a peer's text or name.
      {{"wait"}, recv_of({msg(5, "@e\x1b[2J", "e\r", "a\x1b]0;x\x07\rb")}), 0,
       "[5] @e\\x1b[2J e\\r: a\\x1b]0;x\\x07\\rb\n"},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(c.answer)));
    const auto r = run_tosk(fake_env(w, d), c.words);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.words) << r.err;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.words);
    // Only runs that use the plain text format are checked for raw escape or carriage-return
    // bytes; binary output may hold any byte.
    if (c.words[0] == "wait") {
      EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos);
    }
    d.stop();
    // Exactly one connection and one recv per run: no retries after a good answer.
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 recv"}));
  }
}

TEST(WaitFake, TheRecvItSends) {
  struct Case {
    std::vector<std::string> words;
    cmd::Cmd sent;
  };
  // 4294968 seconds would be 4,294,968,000 ms, past the 32-bit field, so the expected `wait_ms` is
  // the uint32 maximum; `--only me` and `--only board` map to `for_me` and `board`.
  const Case cases[] = {
      {{"wait", "--wait", "30"}, recv_cmd(30'000)},
      {{"wait", "--wait", "4294968"}, recv_cmd(4'294'967'295)},
      {{"wait", "--only", "me"}, recv_cmd(0, cmd::RecvFilter::for_me)},
      {{"wait", "--only", "board"}, recv_cmd(0, cmd::RecvFilter::board)},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(recv_of(two))));
    const auto r = run_tosk(fake_env(w, d), c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    d.stop();
    ASSERT_EQ(d.seen().size(), 2u);
    // Index 1 is the first request after the `hello`.
    EXPECT_EQ(d.seen()[1].cmd, c.sent) << testing::PrintToString(c.words);
  }
  // `--ack` reads without marking, prints, and only then marks read up to
  // the cursor of what it printed.
  World w;
  // One script per connection, used in order: the first answers the read, the second answers the
  // acknowledgement.
  FakeDaemon d({FakeDaemon::hello_then(fake::answer(recv_of(two))),
                FakeDaemon::hello_then(fake::answer(CmdResponse{resp::InboxAcked{"bot", 4}}))});
  const auto r = run_tosk(fake_env(w, d), {"wait", "--convo", "@bob", "--ack", "--max", "7", "--consumer", "bot"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[3] @alice alice: hi\n[4] @bob bob: yo\n");
  d.stop();
  // The expected read carries the consumer, convo and `--max` 7, and leaves filter and wait at
  // their defaults; the later ack count 4 is the cursor of `two`.
  cmd::Recv want;
  want.consumer = "bot";
  want.convo = "@bob";
  want.max = 7;
  const auto conns = d.connections();
  // The acknowledgement arrives over a second connection, after the messages were printed.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].at(1).cmd, cmd::Cmd{want});
  EXPECT_EQ(conns[1].at(1).cmd, (cmd::Cmd{cmd::InboxAck{"bot", 4}}));
}

// Each scripted close costs a connection. With one or two closes the next connection delivers
// `two`. After the third close the client gives up, so the fourth script is never reached.
TEST(WaitFake, ReattachesAfterADaemonCloseAtMostThreeTimes) {
  const std::string reattach = "tosk wait: daemon restarted mid-wait — re-attaching ";
  for (int closes = 1; closes <= 3; ++closes) {
    std::vector<FakeDaemon::Script> scripts(closes, FakeDaemon::hello_then(fake::CloseUnanswered{}));
    scripts.push_back(FakeDaemon::hello_then(fake::answer(recv_of(two))));
    World w;
    FakeDaemon d(scripts);
    const auto r = run_tosk(fake_env(w, d), {"wait", "--wait", "1"});
    std::string err;
    // One notice per re-attach, numbered out of 3.
    for (int i = 1; i <= closes; ++i) err += reattach + "(" + std::to_string(i) + "/3)\n";
    d.stop();
    if (closes < 3) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "[3] @alice alice: hi\n[4] @bob bob: yo\n");
      EXPECT_EQ(r.err, err);
      ASSERT_EQ(d.connections().size(), static_cast<std::size_t>(closes + 1));
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      // The log named is the one the spawn writes, home shown as "~".
      const std::string head = err + "Error: the daemon closed the connection 3 times while waiting — check `~/";
      EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
      const std::string tail = "daemon.log`: daemon closed connection\n";
      ASSERT_GE(r.err.size(), tail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
      EXPECT_EQ(d.connections().size(), 3u);
    }
    // The same request every time.
    for (const auto& requests : d.connections()) {
      // A connection with fewer than two requests never got past the `hello`, so it has no recv to
      // compare.
      if (requests.size() < 2) continue;
      // `--wait 1` becomes 1'000 ms on every attempt.
      EXPECT_EQ(requests[1].cmd, recv_cmd(1'000));
    }
  }
}

// A refusal exits with 6 and opens no second connection. A silent daemon hits the client's 5 s
// answer limit even with `--wait 0`. An answer of the wrong type exits with 1.
TEST(WaitFake, OtherFailuresEndAtOnce) {
  {
    World w;
    FakeDaemon d({FakeDaemon::hello_then(fake::refuse("policy_rate_limited", "slow down"))});
    const auto r = run_tosk(fake_env(w, d), {"wait"});
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err, "Error: policy_rate_limited: slow down\n");
    d.stop();
    EXPECT_EQ(d.connections().size(), 1u);
  }
  {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::Silent{}));
    const auto r = run_tosk(fake_env(w, d), {"wait", "--wait", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: daemon did not answer within 5s\n");
  }
  {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(CmdResponse{resp::Subscribed{}})));
    const auto r = run_tosk(fake_env(w, d), {"wait"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: unexpected response to wait\n");
  }
}

// Without a conversation `tosk inbox` prints the summary lines rather than the messages and sends
// no acknowledgement, even when messages are listed; its default limit is 50.
TEST(InboxFake, CountsWithoutAConversationAcknowledgeNothing) {
  struct Case {
    CmdResponse answer;
    std::string out;
  };
  const Case cases[] = {
      {CmdResponse{resp::InboxList{.lines = {"@bob  2 unread", "@carol  1 unread"},
                                   .messages = {msg(1, "@bob", "bob", "b1")}}},
       "@bob  2 unread\n@carol  1 unread\n"},
      {CmdResponse{resp::InboxList{}}, "no unread messages\n"},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(FakeDaemon::hello_then(fake::answer(c.answer)));
    const auto r = run_tosk(fake_env(w, d), {"inbox"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    d.stop();
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 inbox_list"}));
    cmd::InboxList want;
    want.limit = 50;
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[1].cmd, cmd::Cmd{want});
  }
}

// Per case: a listing for the typed conversation, then a summary of every unread message for the
// same consumer, then an ack connection only when the case expects one.
TEST(InboxFake, MarksReadOnlyWhatItShowedOfTheConsumersUnread) {
  for (const auto& c : tosk_view::testing::mark_read_cases()) {
    const CmdResponse listing{resp::InboxList{.lines = {"shown"}, .messages = c.listing}};
    const CmdResponse unread{resp::InboxList{.messages = c.unread}};
    std::vector<FakeDaemon::Script> scripts{FakeDaemon::hello_then(fake::answer(listing)),
                                            FakeDaemon::hello_then(fake::answer(unread))};
    // The ack script is added only when the case has an expected count, so `conns.size()` shows
    // whether an ack was sent at all.
    if (c.answer) {
      scripts.push_back(FakeDaemon::hello_then(fake::answer(CmdResponse{resp::InboxAcked{"default", *c.answer}})));
    }
    World w;
    FakeDaemon d(scripts);
    const auto r = run_tosk(fake_env(w, d), {"inbox", c.typed, "--consumer", "bot", "--limit", "20"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "shown\n") << c.name;
    d.stop();
    const auto conns = d.connections();
    // A count above the scripts would mean an extra ack; a count below would mean a missing one.
    ASSERT_EQ(conns.size(), scripts.size()) << c.name;
    cmd::InboxList asked;
    asked.convo = c.typed;
    asked.limit = 20;
    asked.consumer = "bot";
    EXPECT_EQ(conns[0].at(1).cmd, cmd::Cmd{asked}) << c.name;
    // The summary: every conversation, same consumer and limit.
    asked.convo.reset();
    EXPECT_EQ(conns[1].at(1).cmd, cmd::Cmd{asked}) << c.name;
    if (c.answer) {
      // The count acknowledged must be the case's expected value, sent under the consumer given on
      // the command line.
      EXPECT_EQ(conns[2].at(1).cmd, (cmd::Cmd{cmd::InboxAck{"bot", *c.answer}})) << c.name;
    }
  }
}

// A failed look-up or a failed acknowledgement must still leave the listing printed and the exit
// code at 0. `--peek` and an empty listing stop after the first connection.
TEST(InboxFake, PeekEmptyAndFailedLookupsNeverFailTheListing) {
  const CmdResponse listing{resp::InboxList{.lines = {"[3] alice: hi"}, .messages = {msg(3, "@alice", "alice", "hi")}}};
  const CmdResponse unread{resp::InboxList{.messages = {msg(3, "@alice", "alice", "hi")}}};
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<FakeDaemon::Script> scripts;
    std::string out;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"peek", {"inbox", "@alice", "--peek"}, {FakeDaemon::hello_then(fake::answer(listing))}, "[3] alice: hi\n",
       {"r1 hello", "r2 inbox_list"}},
      {"empty", {"inbox", "@alice"}, {FakeDaemon::hello_then(fake::answer(CmdResponse{resp::InboxList{}}))},
       "no unread messages\n", {"r1 hello", "r2 inbox_list"}},
      {"look-up refused",
       {"inbox", "@alice"},
       {FakeDaemon::hello_then(fake::answer(listing)), FakeDaemon::hello_then(fake::refuse("internal", "x"))},
       "[3] alice: hi\n",
       {"r1 hello", "r2 inbox_list", "r1 hello", "r2 inbox_list"}},
      {"ack refused",
       {"inbox", "@alice"},
       {FakeDaemon::hello_then(fake::answer(listing)), FakeDaemon::hello_then(fake::answer(unread)),
        FakeDaemon::hello_then(fake::refuse("internal", "x"))},
       "[3] alice: hi\n",
       {"r1 hello", "r2 inbox_list", "r1 hello", "r2 inbox_list", "r1 hello", "r2 inbox_ack"}},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(c.scripts);
    const auto r = run_tosk(fake_env(w, d), c.words);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    d.stop();
    // The log shows how far each run went: one, two or three connections, each starting with its
    // `hello`.
    EXPECT_EQ(d.log(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace tosk_test::inbox_fake
