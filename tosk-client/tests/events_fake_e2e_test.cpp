// `tosk events` against the shared fake daemon: which attach it tries on
// which connection, what it falls back to and says, what it prints per
// format and filter, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "stream_fake_e2e_test.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_test::stream_fake {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<fake::Step>;

// Every connection script begins with a successful hello, so tests list only what follows it. That
// step is the "r1 hello" entry in the logs checked below.
FakeDaemon::Script conn(Steps steps) {
  steps.insert(steps.begin(), fake::hello_ok());
  return FakeDaemon::steps(std::move(steps));
}

TEST(EventsFake, FiltersOnTheBareEventSnapshot) {
  constexpr std::uint64_t t = 1'700'000'000'000;
  struct Case {
    std::vector<std::string> words;
    std::vector<W> events;
    std::vector<FakeDaemon::Script> nick;  // the connection of the `whoami`, if any
    std::vector<std::size_t> shown;
  };
  // `shown` holds indices into `events`, expected in human form and in order. A mention filter
  // needs the user's nick, asked by `whoami` on its own connection (the `nick` scripts). For
  // --since, t is in milliseconds and board posts in seconds. The post at t/1000 = 1,700,000,000 s
  // is not after the cutoff and is dropped, the one at 1,700,000,001 s is shown, and the timeless
  // roster change is kept.
  const Case cases[] = {
      {{"--only", "room"}, {room_msg("hi room"), roster(), dm_from("bob", "secret")}, {}, {0, 1}},
      {{"--only", "mention"},
       {dm_from("bob", "hi Bobby"), dm_from("bob", "hello")},
       {conn({fake::answer(whoami_as("bob"))})},
       {0}},
      // No nick set, or none to be had: nothing counts as a mention.
      {{"--only", "mention"}, {dm_from("bob", "anon here")}, {conn({fake::answer(whoami_as("anon"))})}, {}},
      {{"--only", "mention"}, {dm_from("bob", "ann here")}, {conn({fake::refuse("policy_denied", "no")})}, {}},
      // Board posts carry seconds; a roster change carries no time at all.
      {{"--since", std::to_string(t)}, {board_post("old", t / 1000), board_post("new", t / 1000 + 1), roster()}, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    tosk_protocol::SnapshotResponse snap;
    snap.recent["c"] = c.events;
    // The snapshot answer always comes on the first connection, and any whoami connection follows
    // it. The closing check that every script was used proves that whoami ran only when a case
    // supplied one.
    std::vector<FakeDaemon::Script> scripts{conn({fake::answer(CmdResponse{resp::Snapshot{snap}})})};
    scripts.insert(scripts.end(), c.nick.begin(), c.nick.end());
    World w;
    FakeDaemon d(scripts);
    auto words = c.words;
    words.insert(words.begin(), {"events", "--no-follow"});
    const auto r = run_tosk(fake_env(w, d), words);
    std::string want;
    for (auto i : c.shown) want += human_line(c.events[i]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << testing::PrintToString(words);
    EXPECT_EQ(r.err, "");
    d.stop();
    EXPECT_EQ(d.connections().size(), scripts.size());
  }
}

TEST(EventsFake, RecordSnapshotKeepsTheDaemonsOrderAndJudgesRecordsByReceipt) {
  // `now` is in milliseconds since the epoch; the records were received 4, 6 and 1 minutes before
  // it. With --since 5m, the record at index 1 is dropped although its event time is now. Index 0
  // is kept although its event time is 1 ms.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The event's own time says nothing; the record's receipt time decides.
  const std::vector<EventRecord> records = {record(dm_from("bob", "four", 1), now - 4 * 60'000),
                                            record(dm_from("bob", "six", now), now - 6 * 60'000),
                                            record(room_msg("late"), now - 60'000)};
  struct Case {
    std::vector<std::string> words;
    std::vector<std::size_t> shown;
  };
  const Case cases[] = {
      {{"-o", "json", "events", "--no-follow"}, {0, 1, 2}},
      {{"-o", "json", "events", "--no-follow", "--since", "5m"}, {0, 2}},
      {{"-o", "json", "events", "--no-follow", "--only", "dm"}, {0, 1}},
      {{"-o", "binary", "events", "--no-follow", "--only", "room"}, {2}},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(conn({fake::answer(CmdResponse{resp::EventsSnapshot{records}})}));
    const auto r = run_tosk(fake_env(w, d), c.words);
    std::string want;
    // c.words[1] is the value given to -o; it picks the expected line form for the binary case and
    // the json cases.
    for (auto i : c.shown) want += c.words[1] == "json" ? json_line(records[i]) : binary_line(records[i]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << testing::PrintToString(c.words);
    EXPECT_EQ(r.err, "");
    d.stop();
    // One request after hello in every case: --since and --only are applied by the client to the
    // records it got, not sent to the daemon.
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 events_snapshot"}));
  }
}

TEST(EventsFake, SnapshotFallbacksAndRefusals) {
  tosk_protocol::SnapshotResponse snap;
  snap.recent["@bob"] = {dm_from("bob", "one"), roster()};
  const CmdResponse plain{resp::Snapshot{snap}};
  {
    // The enveloped snapshot has 5 s; then the plain one, every event in JSON.
    World w;
    // The first connection never answers. After 5 s the client opens a second one for the plain
    // snapshot, prints each of its events as a JSON line, roster change included, and warns on
    // stderr.
    FakeDaemon d({conn({fake::Silent{}}), conn({fake::answer(plain)})});
    const auto r = run_tosk(fake_env(w, d), {"-o", "json", "events", "--no-follow"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, fallback_warning("event snapshot", false, "daemon did not answer within 5s"));
    EXPECT_EQ(r.out, json_line(dm_from("bob", "one")) + json_line(roster()));
  }
  {
    World w;
    // A Subscribed reply to a snapshot request is rejected: exit 1, nothing on stdout.
    FakeDaemon d(conn({fake::answer(CmdResponse{resp::Subscribed{}})}));
    const auto r = run_tosk(fake_env(w, d), {"events", "--no-follow"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unexpected snapshot response\n");
  }
  {
    // Refused before anything was asked of a daemon.
    World w;
    // No connection at all: the bad duration is refused while parsing, before any daemon is
    // contacted.
    FakeDaemon d(conn({}));
    const auto r = run_tosk(fake_env(w, d), {"events", "--since", "xyz"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: expected a number before 'x' in duration 'xyz'\n");
    d.stop();
    EXPECT_TRUE(d.connections().empty());
  }
}

TEST(EventsFake, RecordsAttachAndItsFallbacks) {
  const auto rec = record(dm_from("bob", "hi"));
  const auto bare = dm_from("bob", "bare");
  // After the records attach fails: the bare attach, one event, the end.
  const Steps bare_stream = {fake::answer(attach_result(true)), fake::Push{{event_frame(bare)}}, fake::CloseNow{}};
  // Appends the bare stream to a first reply, so that the fallback attach happens on the same
  // connection.
  auto plus = [](Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::string format;
    std::vector<FakeDaemon::Script> scripts;
    std::string out;
    std::string warning;
    std::vector<std::string> log;
  };
  // Declined and unknown_command fall back on the same connection, as request r3. A refusal,
  // silence after 2 s or another reply type drops the connection; the bare attach then goes on a
  // new one, whose log restarts at r1.
  const Case cases[] = {
      {"attached", "json",
       {conn({fake::answer(attach_result(true)), fake::Push{{record_frame(rec)}}, fake::CloseNow{}})},
       json_line(rec), "", {"r1 hello", "r2 attach_records"}},
      {"attached, binary", "binary",
       {conn({fake::answer(attach_result(true)), fake::Push{{record_frame(rec)}}, fake::CloseNow{}})},
       binary_line(rec), "", {"r1 hello", "r2 attach_records"}},
      {"declined", "json", {conn(plus({fake::answer(attach_result(false))}, bare_stream))}, json_line(bare),
       fallback_warning("live event stream", true, "daemon declined to attach the record stream"),
       {"r1 hello", "r2 attach_records", "r3 attach"}},
      {"unknown command", "json",
       {conn(plus({fake::refuse("unknown_command", "what")}, bare_stream))}, json_line(bare),
       fallback_warning("live event stream", true, "daemon does not know this command (unknown_command)"),
       {"r1 hello", "r2 attach_records", "r3 attach"}},
      {"refused", "json", {conn({fake::refuse("policy_denied", "x")}), conn(bare_stream)}, json_line(bare),
       fallback_warning("live event stream", false, "policy_denied: x"),
       {"r1 hello", "r2 attach_records", "r1 hello", "r2 attach"}},
      {"silent", "json", {conn({fake::Silent{}}), conn(bare_stream)}, json_line(bare),
       fallback_warning("live event stream", false, "daemon did not answer within 2s"),
       {"r1 hello", "r2 attach_records", "r1 hello", "r2 attach"}},
      {"another reply", "json",
       {conn({fake::answer(CmdResponse{resp::SendResult{}})}), conn(bare_stream)}, json_line(bare),
       fallback_warning("live event stream", false, "unexpected reply SendResult"),
       {"r1 hello", "r2 attach_records", "r1 hello", "r2 attach"}},
  };
  for (const auto& c : cases) {
    World w;
    FakeDaemon d(c.scripts);
    const auto r = run_tosk(fake_env(w, d), {"-o", c.format, "events"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Every run ends with the fake closing the stream, so stderr always ends with `closing`, after
    // any fallback warning.
    EXPECT_EQ(r.err, c.warning + closing) << c.name;
    d.stop();
    EXPECT_EQ(d.log(), c.log) << c.name;
  }
}

// Human output uses the bare attach. Declined, it exits 3 with a hint and prints nothing; with
// --take, the second request is Attach{true} and the move is noted on stderr.
TEST(EventsFake, EventsAttachOutcomes) {
  const auto hi = dm_from("bob", "hi");
  {
    World w;
    FakeDaemon d(conn({fake::answer(attach_result(false))}));
    const auto r = run_tosk(fake_env(w, d), {"events"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "live events are attached in another session — run `tosk events --take` to move the stream here, or "
              "`tosk events --no-follow` for a snapshot\n");
  }
  {
    World w;
    FakeDaemon d(conn({fake::answer(attach_result(true, true)), fake::Push{{event_frame(hi)}}, fake::CloseNow{}}));
    const auto r = run_tosk(fake_env(w, d), {"events", "--take"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, human_line(hi));
    EXPECT_EQ(r.err, "(moved live event stream to this session)\n" + closing);
    d.stop();
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[1].cmd, cmd::Cmd{cmd::Attach{true}});
  }
  {
    // A failed attach falls back to a subscription, whose refusal ends the
    // stream with its own exit code.
    World w;
    // The attach refused as internal falls back, on a new connection, to subscribe. Its
    // policy_denied refusal gives exit 5.
    FakeDaemon d({conn({fake::refuse("internal", "x")}), conn({fake::refuse("policy_denied", "no")})});
    const auto r = run_tosk(fake_env(w, d), {"events"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "Error: policy_denied: no\n");
    d.stop();
    EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 attach", "r1 hello", "r2 subscribe"}));
  }
}

// Two records are pushed together with the whoami answer, and they are still filtered once the
// nick is known. "bob" matches at the start, at the end and in capitals, and "nobody" does not
// match.
TEST(EventsFake, MentionNickAsksOnTheStreamAndLosesNothingPushedMeanwhile) {
  const std::vector<EventRecord> records = {record(dm_from("carol", "bob, one")), record(dm_from("carol", "two bob")),
                                            record(dm_from("carol", "nobody")), record(dm_from("carol", "BOB three"))};
  World w;
  FakeDaemon d(conn({fake::answer(attach_result(true)),
                     fake::Answer{whoami_as("bob"), 0ms, {record_frame(records[0]), record_frame(records[1])}},
                     fake::Push{{record_frame(records[2]), record_frame(records[3])}}, fake::CloseNow{}}));
  const auto r = run_tosk(fake_env(w, d), {"-o", "json", "events", "--only", "mention"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, json_line(records[0]) + json_line(records[1]) + json_line(records[3]));
  d.stop();
  EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 attach_records", "r3 whoami"}));
}

// Whether the stand-in speech program wrote `text` within a generous deadline.
bool spoken_within(const std::filesystem::path& file, const std::string& text) {
  // Polls every 20 ms for up to 10 s, reopening the file each time because the speech program
  // appends to it from another process. A file not yet written reads as empty.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream f(file);
    const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (got.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(EventsFake, LiveLinesReachThePipeWhileTheStreamRunsAndHumanDmsAreSpoken) {
  tosk_protocol::testing::TempDir bin("tosk-speech");
  const auto spoken = bin.path() / "spoken.txt";
  {
    // A stand-in speech program: what it is given lands in a file.
    std::ofstream script(bin.path() / "espeak-ng");
    script << "#!/bin/sh\ncat >> '" << spoken.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "espeak-ng", std::filesystem::perms::owner_all);
  const auto hi = dm_from("bob", "hi there");
  struct Case {
    std::string format;
    fake::Step push;
    std::string line;
    bool speaks;
  };
  // Human output with TOSK_TTS speaks the DM's text, and JSON output speaks nothing, so the file
  // is never created.
  const Case cases[] = {
      {"human", fake::Push{{event_frame(hi), event_frame(room_msg("second"))}}, human_line(hi), true},
      {"json", fake::Push{{record_frame(record(hi))}}, json_line(record(hi)), false},
  };
  for (const auto& c : cases) {
    // Removed before each case, so the JSON case's absence check is not fooled by the human case's
    // file.
    std::filesystem::remove(spoken);
    World w;
    // The stream stays open: the line must arrive while it runs.
    FakeDaemon d(conn({fake::answer(attach_result(true)), c.push}));
    auto env = fake_env(w, d);
    env["TOSK_TTS"] = "1";
    env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
    Process p({exe, "-o", c.format, "events"}, env);
    EXPECT_TRUE(p.wait_for_stdout(c.line)) << c.format << ": " << p.err();
    if (c.speaks) {
      EXPECT_TRUE(spoken_within(spoken, "hi there"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(spoken)) << c.format;
    }
    p.signal(SIGKILL);
    (void)p.wait_exit();
    d.stop();
  }
}

}  // namespace
}  // namespace tosk_test::stream_fake
