// An agent allowed to read cannot lock a real daemon's inbox through the
// places it keeps for readers: names and numbers of readers and marks are
// bounded and refused past it, the file stays one the daemon reads back, and
// a cursor file it cannot read (one an older daemon let grow) costs the
// cursors, said once, never the inbox.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alice_and_bob.h"
#include "file_text.h"
#include "tosk_daemon/inbox/cursor_book.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_ipc/testing/env.h"

namespace tosk_test::inbox_bounds_e2e {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace book = tosk_daemon::inbox;

// Answers to a run of commands: how many went through, and how many were
// refused under each error code.
struct Tally {
  std::size_t ok = 0;
  std::map<std::string, std::size_t> refused;
};

// Sends each command in turn over one connection that declares an agent
// (allowed to read, as every agent is without a policy file).
Tally send_as_agent(Daemon& d, const std::vector<c::Cmd>& cmds) {
  Tally out;
  auto cl = tosk_ipc::IpcClient::open(d.world.socket().string(), tosk_ipc::ClientIdentity{"greedy", "tosk"},
                                      tosk_ipc::testing::env_of(d.env));
  if (!cl) {
    ADD_FAILURE() << cl.error().message();
    return out;
  }
  for (const auto& cmd : cmds) {
    auto r = cl->request_deadline(cmd, 30s);
    if (r) {
      ++out.ok;
    } else {
      ++out.refused[r.error().code()];
    }
  }
  return out;
}

std::string padded(const std::string& head, std::size_t size) { return head + std::string(size - head.size(), 'x'); }

// Alice gets one direct message each from carol and bob, in that order.
struct TwoWaiting : AliceBobAndCarol {
  TwoWaiting() {
    EXPECT_TRUE(relay.prekeys_published("alice"));
    EXPECT_TRUE(carol.dm("alice", "from carol"));
    EXPECT_TRUE(filed({"from carol"}));
    EXPECT_TRUE(bob.dm("alice", "from bob"));
    EXPECT_TRUE(filed({"from bob"}));
  }
  bool filed(const std::vector<std::string>& texts) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      if (inbox_holds_all(alice, texts)) return true;
    }
    return false;
  }
  std::filesystem::path partition() const { return alice.world.home() / "inbox" / "alice"; }
};

// The scale: 4,500 marks of 250-character conversations, then marks
// of a held one and 4,500 acknowledgements, each under a consumer of its own.
// What would outgrow the file is refused with its code, the file stays
// readable, and after a restart the inbox reads, waits and files as before.
TEST(RelayInbox, AnAgentCannotLockTheInboxWithCursorNamesAndMarks) {
  TwoWaiting w;
  std::vector<c::Cmd> cmds;
  for (int i = 0; i < 4500; ++i) {
    cmds.emplace_back(c::InboxMark{.consumer = "m" + std::to_string(i),
                                   .convo = padded("@convo" + std::to_string(i), 250),
                                   .through_seq = 2});
  }
  const Tally unknown = send_as_agent(w.alice, cmds);
  EXPECT_EQ(unknown.ok, 0u);
  EXPECT_EQ(unknown.refused, (std::map<std::string, std::size_t>{{"unknown_convo", 4500}}));

  // Carol's record stays unread before bob's, so each mark is kept.
  cmds.clear();
  for (std::size_t i = 0; i < book::max_marks + 10; ++i) {
    cmds.emplace_back(c::InboxMark{.consumer = "m" + std::to_string(i), .convo = "@bob", .through_seq = 2});
  }
  const Tally marks = send_as_agent(w.alice, cmds);
  EXPECT_EQ(marks.ok, book::max_marks);
  EXPECT_EQ(marks.refused, (std::map<std::string, std::size_t>{{"too_many_marks", 10}}));

  cmds.clear();
  for (int i = 0; i < 4500; ++i) {
    cmds.emplace_back(c::InboxAck{.consumer = padded("a" + std::to_string(i), book::max_reader_name), .through_seq = 2});
  }
  cmds.emplace_back(c::InboxAck{.consumer = padded("long", 250), .through_seq = 2});
  const Tally acks = send_as_agent(w.alice, cmds);
  EXPECT_EQ(acks.ok, book::max_readers);
  EXPECT_EQ(acks.refused, (std::map<std::string, std::size_t>{{"too_many_consumers", 4500 - book::max_readers},
                                                               {"bad_consumer", 1}}));

  const auto file = w.partition() / "cursors.dat";
  EXPECT_LT(std::filesystem::file_size(file), book::cursors_file_limit);
  const auto written = book::load_cursors(w.partition());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->size(), book::max_readers + book::max_marks);

  w.alice.stop();
  w.alice.restart();
  const auto counts = run_tosk(w.alice.env, {"inbox"});
  EXPECT_EQ(counts.code, 0) << counts.err;
  EXPECT_NE(counts.out.find("@carol  1 unread\n@bob  1 unread\n"), std::string::npos) << counts.out;
  const auto waited = run_tosk(w.alice.env, {"wait", "--ack"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out, "[1] @carol carol: from carol\n[2] @bob bob: from bob\n");
  // The agent's readers kept their places across the restart.
  auto agent = send_as_agent(w.alice, {c::InboxAck{.consumer = padded("a0", book::max_reader_name), .through_seq = 2},
                                       c::InboxAck{.consumer = "newcomer", .through_seq = 2}});
  EXPECT_EQ(agent.ok, 1u);
  EXPECT_EQ(agent.refused, (std::map<std::string, std::size_t>{{"too_many_consumers", 1}}));

  ASSERT_TRUE(w.bob.dm("alice", "after the restart"));
  ASSERT_TRUE(w.filed({"after the restart"}));
  const auto news = run_tosk(w.alice.env, {"wait", "--wait", "10"});
  EXPECT_EQ(news.code, 0) << news.err;
  EXPECT_EQ(news.out, "[3] @bob bob: after the restart\n");
}

// A cursor file over what the daemon reads back, as an older daemon let an
// agent grow it: the inbox still opens, reads and files; the cursors are
// lost and that is said once, in the log and in the inbox, with the file
// kept aside.
TEST(RelayInbox, ACursorFileTooLargeToReadCostsTheCursorsNeverTheInbox) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  ASSERT_TRUE(w.bob.dm("alice", "before"));
  const auto partition = w.alice.world.home() / "inbox" / "alice";
  const auto shown = run_tosk(w.alice.env, {"wait", "--wait", "20", "--ack"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "[1] @bob bob: before\n");

  w.alice.stop();
  book::CursorMap grown = {{"default", 1}};
  for (int i = 0; i < 4500; ++i) grown["\x1fm" + std::to_string(i) + "\x1f" + padded("@c" + std::to_string(i), 250)] = 2;
  const auto bytes = tosk_protocol::encode(grown);
  ASSERT_GT(bytes.size(), book::cursors_file_limit);
  tosk_protocol::testing::write_file(partition / "cursors.dat", bytes);
  w.alice.restart();

  const auto counts = run_tosk(w.alice.env, {"inbox"});
  EXPECT_EQ(counts.code, 0) << counts.err;
  EXPECT_NE(counts.out.find("@bob  1 unread\n@tosk daemon  1 unread\n"), std::string::npos) << counts.out;
  const auto waited = run_tosk(w.alice.env, {"wait", "--ack"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_NE(waited.out.find("[1] @bob bob: before\n[2] @tosk daemon tosk daemon: the inbox's read places could not "
                            "be read ("),
            std::string::npos)
      << waited.out;
  EXPECT_NE(waited.out.find("cursors.dat.bad"), std::string::npos) << waited.out;
  EXPECT_EQ(tosk_protocol::testing::read_file(partition / "cursors.dat.bad"), bytes);
  ASSERT_TRUE(w.bob.dm("alice", "after"));
  const auto news = run_tosk(w.alice.env, {"wait", "--wait", "20"});
  EXPECT_EQ(news.code, 0) << news.err;
  EXPECT_EQ(news.out, "[3] @bob bob: after\n");

  const std::string warned = w.alice.proc->err();
  const auto first = warned.find("inbox cursors could not be read");
  EXPECT_NE(first, std::string::npos) << warned;
  EXPECT_EQ(warned.find("inbox cursors could not be read", first + 1), std::string::npos) << warned;

  // Said once: not again at the next start, and the places kept since hold.
  w.alice.stop();
  w.alice.restart();
  const auto again = run_tosk(w.alice.env, {"wait"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "[3] @bob bob: after\n");
  const std::string log = w.alice.proc->err();
  EXPECT_EQ(log.find("inbox cursors could not be read"), std::string::npos) << log;
}


// Readers the project ships run fixed commands that cannot read under
// another name: whatever names and marks other readers took, each keeps its
// place. The agent host's packaged monitor, as the daemon wrote it, prints
// what is new once, exits 0 and does not print it again; a reader past the
// limit is told the limits and the way out, and that way out works.
TEST(RelayInbox, AShippedReaderKeepsItsPlaceInAFullBook) {
  TwoWaiting w;
  fs::create_directories(w.alice.world.root() / ".claude");
  {
    auto cl = w.alice.client();
    auto on = cl.request_deadline(c::PrefsSet{{std::nullopt, std::nullopt, std::nullopt, true}}, 10s);
    ASSERT_TRUE(on) << on.error().message();
  }
  const auto monitors = w.alice.world.root() / ".claude/skills/tosk/monitors/monitors.json";
  ASSERT_TRUE(within(10s, [&] { return fs::exists(monitors); }));
  const std::string monitor = nlohmann::json::parse(tosk_test::read_text(monitors)).at(0).at("command");
  // The host runs it through a shell that finds `tosk` on its PATH.
  fs::create_directories(w.alice.world.root() / "bin");
  fs::create_symlink(exe, w.alice.world.root() / "bin" / "tosk");
  auto host_env = w.alice.env;
  host_env["PATH"] = (w.alice.world.root() / "bin").string() + ":/usr/bin:/bin";
  const auto run_monitor = [&] { return run_tosk(host_env, {"-c", monitor}, "/bin/sh"); };

  // Carol's record stays unread before bob's, so each mark is kept.
  std::vector<c::Cmd> cmds;
  for (std::size_t i = 0; i < book::max_marks; ++i) {
    cmds.emplace_back(c::InboxMark{.consumer = "m" + std::to_string(i), .convo = "@bob", .through_seq = 2});
  }
  for (std::size_t i = 0; i <= book::max_readers; ++i) {
    cmds.emplace_back(c::InboxAck{.consumer = "a" + std::to_string(i), .through_seq = 2});
  }
  const Tally filled = send_as_agent(w.alice, cmds);
  EXPECT_EQ(filled.ok, book::max_marks + book::max_readers);
  EXPECT_EQ(filled.refused, (std::map<std::string, std::size_t>{{"too_many_consumers", 1}}));

  const auto first = run_monitor();
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "[1] @carol carol: from carol\n[2] @bob bob: from bob\n");
  ASSERT_TRUE(w.bob.dm("alice", "after the book filled"));
  ASSERT_TRUE(w.filed({"after the book filled"}));
  const auto next = run_monitor();
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "[3] @bob bob: after the book filled\n");

  // Every other shipped reader still marks a conversation and moves its place.
  cmds.clear();
  for (const auto name : tosk_protocol::cmd::shipped_consumers) {
    cmds.emplace_back(c::InboxMark{.consumer = std::string(name), .convo = "@bob", .through_seq = 3});
  }
  for (const auto name : tosk_protocol::cmd::shipped_consumers) {
    cmds.emplace_back(c::InboxAck{.consumer = std::string(name), .through_seq = 3});
  }
  const Tally shipped = send_as_agent(w.alice, cmds);
  EXPECT_EQ(shipped.ok, cmds.size());
  EXPECT_TRUE(shipped.refused.empty()) << testing::PrintToString(shipped.refused);

  const auto newcomer = run_tosk(w.alice.env, {"wait", "--ack", "--consumer", "newcomer"});
  EXPECT_EQ(newcomer.code, 1);
  EXPECT_EQ(newcomer.out,
            "[1] @carol carol: from carol\n[2] @bob bob: from bob\n[3] @bob bob: after the book filled\n");
  const std::string told_all[] = {"too_many_consumers", "256 readers",
                                  "\"default\", \"tosk-mcp\", \"web\" and \"claude-code\"", "tosk shutdown",
                                  (w.partition() / "cursors.dat").string()};
  for (const auto& told : told_all) {
    EXPECT_NE(newcomer.err.find(told), std::string::npos) << told << "\n" << newcomer.err;
  }
  // The way out it names: with the daemon stopped, the partition's places go.
  w.alice.stop();
  fs::remove(w.partition() / "cursors.dat");
  w.alice.restart();
  const auto freed = run_tosk(w.alice.env, {"wait", "--ack", "--consumer", "newcomer"});
  EXPECT_EQ(freed.code, 0) << freed.err;
  EXPECT_EQ(freed.out, newcomer.out);
  const auto counts = run_tosk(w.alice.env, {"inbox"});
  EXPECT_NE(counts.out.find("@carol  1 unread\n@bob  2 unread\n"), std::string::npos) << "every reader starts again\n"
                                                                                      << counts.out;
}

}  // namespace
}  // namespace tosk_test::inbox_bounds_e2e
