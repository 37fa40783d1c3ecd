/*
 * Exercises the per-nick inbox store: opening a partition folder under a root, appending records
 * that get sequence numbers, and reading them back. It also covers per-reader cursors and
 * per-conversation marks kept in a cursors file, and recovery from damaged log or cursor files.
 * Most tests open a store in a fresh TempDir, append records built by rec, and check results
 * through the read, tally and cursor methods. Some tests look at the files on disk directly or
 * capture the warnings sent to the global log sink. Each test stands alone and shares no store
 * with another.
 */
#include "tosk_daemon/inbox/inbox_store.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inbox_test_record.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::inbox {
namespace {

using tosk_protocol::testing::read_file;
using tosk_protocol::testing::TempDir;
using tosk_protocol::testing::write_file;
namespace fs = std::filesystem;

// gtest evaluates the streamed message only when the check fails, so error() is never called on a
// success. On failure this returns nullptr, which the caller's ASSERT_TRUE(store) then stops on.
std::shared_ptr<TestStore> open_store(const fs::path& root, std::string_view name = "alice") {
  auto s = TestStore::open(root, name);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// The sequence number an append gave, or none for a duplicate; an error fails
// the test.
std::optional<std::uint64_t> stored(tosk_protocol::Result<std::optional<std::uint64_t>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  return *r;
}

// Keeps read order, so a comparison checks both which records came back and their sequence.
std::vector<std::string> texts(const std::vector<TestRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.text);
  return out;
}

std::vector<std::uint64_t> seqs(const std::vector<TestRecord>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.seq);
  return out;
}

// Only the file names are collected, and they are sorted so comparisons do not depend on directory
// iteration order. Tests use it to prove that no temporary or extra file was left behind.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Captured log lines; the sink is a plain function.
std::mutex log_mu;
// Shared by every LogCapture. A newer capture clears it, so an older capture still alive sees only
// the lines logged after that.
std::vector<std::string> log_lines;
// Installing the sink in the constructor and removing it in the destructor limits the capture to
// one scope. Lines are only ever touched under log_mu, because logging may happen on other
// threads.
struct LogCapture {
  LogCapture() {
    std::lock_guard lock(log_mu);
    log_lines.clear();
    tosk_protocol::log::set_sink_for_tests([](std::string_view line) {
      std::lock_guard l(log_mu);
      log_lines.emplace_back(line);
    });
  }
  ~LogCapture() { tosk_protocol::log::set_sink_for_tests(nullptr); }
  // Returns a copy taken under the lock, so callers can inspect it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(log_mu);
    return log_lines;
  }
};

TEST(InboxStore, FreshPartitionNumbersFromOneInPrivateFiles) {
  TempDir tmp;
  // A zero umask means the modes checked below are the ones the store itself requests, not what
  // the process mask would strip. The old mask is restored straight after opening.
  const mode_t old_mask = ::umask(0);
  auto store = open_store(tmp.path() / "inbox");
  ::umask(old_mask);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), tmp.path() / "inbox" / "alice");
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->unread_by_convo("default").latest_seq, 0u);
  EXPECT_EQ(stored(store->append(rec("hi"))), 1u);
  EXPECT_EQ(stored(store->append(rec("there"))), 2u);
  EXPECT_EQ(seqs(store->read_after(0, 10)), (std::vector<std::uint64_t>{1, 2}));

  // The root and the partition folder are both checked, because opening creates both.
  for (const auto& dir : {tmp.path() / "inbox", store->dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  // The log file must be readable and writable by the owner alone (0600).
  ASSERT_EQ(::stat((store->dir() / "log.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InboxStore, DuplicateIsDroppedWithoutUsingASequenceNumber) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_EQ(stored(store->append(rec("same"))), 1u);
  // Used below to prove that a dropped duplicate leaves the log file unchanged byte for byte.
  const auto log_before = read_file(store->dir() / "log.dat");
  // Same id, everything else different: still the same record.
  TestRecord again = rec("same", room(7), 3);
  again.seq = 99;
  EXPECT_FALSE(stored(store->append(again)));
  EXPECT_EQ(read_file(store->dir() / "log.dat"), log_before);
  EXPECT_EQ(stored(store->append(rec("other"))), 2u);
  EXPECT_EQ(store->len(), 2u);
  // The record kept is the first one, whose convo is dm("alice"), not the room(7) of the rejected
  // copy.
  EXPECT_EQ(store->read_after(0, 10)[0].convo, dm("alice"));
}

TEST(InboxStore, StateSurvivesReopening) {
  TempDir tmp;
  {
    // This handle goes out of scope before the second open, so the reopened store must rebuild
    // everything from the files.
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store);
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(store->append(rec(t)));
    store->ack("mcp", 2);
    store->ack("cli", 1);
  }
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(texts(store->read_after(0, 10)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seqs(store->read_after(0, 10)), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(store->cursor("mcp"), 2u);
  EXPECT_EQ(store->cursor("cli"), 1u);
  // Only possible if the set of known ids is rebuilt from the log on opening; the next new record
  // then continues at 4.
  EXPECT_FALSE(stored(store->append(rec("b"))));  // still known after reopening
  EXPECT_EQ(stored(store->append(rec("d"))), 4u);
}

TEST(InboxStore, Readers) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(rec("a1", dm("alice"))));
  ASSERT_TRUE(store->append(rec("r1", room(5))));
  ASSERT_TRUE(store->append(rec("a2", dm("alice"))));
  ASSERT_TRUE(store->append(rec("b1", dm("bob"))));
  ASSERT_TRUE(store->append(rec("r2", room(5))));
  using Convo = tosk_protocol::Convo;
  struct Case {
    std::string name;
    std::optional<Convo> convo;
    std::uint64_t after;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // The records above get seqs a1=1, r1=2, a2=3, b1=4, r2=5, and after is exclusive. For example,
  // room(5) after 2 skips r1 (seq 2) and returns only r2 (seq 5).
  const std::vector<Case> cases = {
      {"all from the start", std::nullopt, 0, 10, {"a1", "r1", "a2", "b1", "r2"}},
      {"oldest two", std::nullopt, 0, 2, {"a1", "r1"}},
      {"after the latest", std::nullopt, 5, 10, {}},
      {"after a middle one", std::nullopt, 3, 10, {"b1", "r2"}},
      {"limit zero", std::nullopt, 0, 0, {}},
      {"one conversation", dm("alice"), 0, 10, {"a1", "a2"}},
      {"one conversation after", room(5), 2, 10, {"r2"}},
      {"one conversation limited", room(5), 0, 1, {"r1"}},
      {"same text, other kind", tosk_protocol::convo::Rendezvous{"alice"}, 0, 10, {}},
      {"same number, other kind", tosk_protocol::convo::Cohort{5}, 0, 10, {}},
      {"unknown conversation", dm("carol"), 0, 10, {}},
  };
  // Every case goes through each reading entry point, and all of them must agree on the same
  // records in the same order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(store->read_matching(c.after, c.limit, c.convo)), c.want);
    EXPECT_EQ(texts(store->read_convo_or_all(c.convo, c.after, c.limit)), c.want);
    if (c.convo) EXPECT_EQ(texts(store->read_convo_after(*c.convo, c.after, c.limit)), c.want);
    else EXPECT_EQ(texts(store->read_after(c.after, c.limit)), c.want);
  }
}

TEST(InboxStore, KnownConvosNewestFirstEachOnce) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->known_convos().empty());
  ASSERT_TRUE(store->append(rec("1", dm("alice"))));
  ASSERT_TRUE(store->append(rec("2", room(5))));
  ASSERT_TRUE(store->append(rec("3", dm("alice"))));
  ASSERT_TRUE(store->append(rec("4", tosk_protocol::convo::Bbs{})));
  // Ordered by each conversation's latest record. Bbs was last at 4, alice at 3 and room(5) at 2,
  // so alice's earlier record at 1 adds no second entry.
  EXPECT_EQ(store->known_convos(),
            (std::vector<tosk_protocol::Convo>{tosk_protocol::convo::Bbs{}, dm("alice"), room(5)}));
}

TEST(InboxStore, UnreadByConvoCountsAfterTheReadersCursor) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(rec("1", room(5), mention_flag)));
  ASSERT_TRUE(store->append(rec("2", dm("alice"), 1)));  // addressed only
  ASSERT_TRUE(store->append(rec("3", room(5), mention_flag | 1)));
  ASSERT_TRUE(store->append(rec("4", room(5))));
  ASSERT_TRUE(store->append(rec("5", dm("bob"), mention_flag)));

  // A reader with no cursor counts everything after 0.
  auto all = store->unread_by_convo("nobody");
  EXPECT_EQ(all.latest_seq, 5u);
  // The second field counts unread records, the third those with mention_flag set. Record 2
  // carries only bit 1, so alice gets 1 unread and 0 mentions, while room(5) gets 3 unread (1, 3,
  // 4) and 2 mentions (1, 3).
  EXPECT_EQ(all.tallies, (std::vector<UnreadTally>{{room(5), 3, 2}, {dm("alice"), 1, 0}, {dm("bob"), 1, 1}}));

  store->ack("me", 2);
  // After the ack at 2, records 1 and 2 no longer count, so alice drops out and room(5) keeps
  // records 3 and 4 with one mention. latest_seq is still the newest record, whatever the cursor.
  auto later = store->unread_by_convo("me");
  EXPECT_EQ(later.latest_seq, 5u);
  EXPECT_EQ(later.tallies, (std::vector<UnreadTally>{{room(5), 2, 1}, {dm("bob"), 1, 1}}));

  store->ack("me", 5);
  EXPECT_TRUE(store->unread_by_convo("me").tallies.empty());
}

// A reader that marks one conversation reads it past another's unread
// record: the marked records no longer count, the cursor stays before the
// other's record until that is marked too, and then passes both. Readers
// that never mark count as before; the marks outlive a reopening.
TEST(InboxStore, AMarkReadsOneConversationPastTheCursorUntilTheCursorPassesIt) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(rec("1", dm("carol"))));
  for (const auto* id : {"2", "3", "4"}) ASSERT_TRUE(store->append(rec(id, dm("bob"))));

  // Marks bob's records up to 3 as read for this reader only.
  store->mark("agent", dm("bob"), 3);
  // The cursor cannot move, because record 1 (carol) is still unread for this reader.
  EXPECT_EQ(store->cursor("agent"), 0u);
  EXPECT_EQ(store->convo_cursor("agent", dm("bob")), 3u);
  EXPECT_EQ(store->convo_cursor("agent", dm("carol")), 0u);
  // For the marking reader bob keeps only record 4; "user" never marked, so it still counts all
  // three of bob's records.
  EXPECT_EQ(store->unread_by_convo("agent").tallies, (std::vector<UnreadTally>{{dm("carol"), 1, 0}, {dm("bob"), 1, 0}}));
  EXPECT_EQ(store->unread_by_convo("user").tallies, (std::vector<UnreadTally>{{dm("carol"), 1, 0}, {dm("bob"), 3, 0}}));

  // Dropping the only handle before reopening makes the marks come back from the cursors file.
  store.reset();
  auto reopened = open_store(tmp.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->unread_by_convo("agent").tallies,
            (std::vector<UnreadTally>{{dm("carol"), 1, 0}, {dm("bob"), 1, 0}}));
  EXPECT_TRUE(reopened->marks("user").empty());

  reopened->mark("agent", dm("carol"), 1);
  // Record 1 is now marked and records 2 and 3 were marked before, so the cursor goes to 3. Record
  // 4 is unread and stops it there.
  EXPECT_EQ(reopened->cursor("agent"), 3u) << "over carol's record and bob's marked ones";
  EXPECT_EQ(reopened->unread_by_convo("agent").tallies, (std::vector<UnreadTally>{{dm("bob"), 1, 0}}));
  EXPECT_EQ(reopened->cursor("user"), 0u);
}

TEST(InboxStore, AckMovesOnlyForwardAndWritesOnlyWhenItMoves) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  const auto file = store->dir() / "cursors.dat";

  // An ack that does not move the cursor must neither create an entry nor touch the disk.
  store->ack("new", 0);  // nothing moves: no entry, nothing on disk
  EXPECT_EQ(store->cursor("new"), 0u);
  EXPECT_FALSE(fs::exists(file));

  store->ack("r", 5);
  EXPECT_EQ(store->cursor("r"), 5u);
  EXPECT_EQ(load_cursors(store->dir()), (CursorMap{{"r", 5}}));

  // Remove the file: acks at or below the cursor must not bring it back.
  fs::remove(file);
  // With the file gone, any write would bring it back, so its absence shows that none of these
  // acks wrote.
  for (std::uint64_t seq : {5u, 4u, 0u}) {
    store->ack("r", seq);
    EXPECT_EQ(store->cursor("r"), 5u) << seq;
    EXPECT_FALSE(fs::exists(file)) << seq;
  }
  store->ack("r", 6);
  EXPECT_EQ(load_cursors(store->dir()), (CursorMap{{"r", 6}}));
  EXPECT_EQ(store->cursor("unknown"), 0u);
  // Proves that no temporary file from the writes is left behind.
  EXPECT_EQ(files_in(store->dir()), (std::vector<fs::path>{"cursors.dat", "log.dat"}));
}

TEST(InboxStore, CursorFileEncodingIsTheMapInKeyOrder) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  // "b" is acked first, yet the expected bytes put "a" first: the file follows key order, not
  // insertion order.
  store->ack("b", 300);
  store->ack("a", 1);
  // count 2, "a" -> 1, "b" -> 300 (varint ac 02)
  EXPECT_EQ(read_file(store->dir() / "cursors.dat"),
            (tosk_protocol::Bytes{0x02, 0x01, 'a', 0x01, 0x01, 'b', 0xac, 0x02}));
}

TEST(InboxStore, BadCursorFileGivesCursorZeroAndIsReplacedByTheNextAck) {
  const std::vector<std::pair<std::string, tosk_protocol::Bytes>> cases = {
      {"empty", {}},
      {"truncated", {0x02, 0x01, 'a'}},
      {"count beyond the bytes", {0xff, 0xff, 0x03}},
      {"bad utf-8 key", {0x01, 0x01, 0xff, 0x05}},
      {"overlong varint", {0x01, 0x01, 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    // Each case plants its bytes in a fresh TempDir before the partition is opened, so the store
    // finds the bad file at open.
    write_file(tmp.path() / "alice" / "cursors.dat", bytes);
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->cursor("a"), 0u);
    EXPECT_EQ(store->cursor("default"), 0u);
    store->ack("a", 3);
    // The rewrite holds only the new entry; nothing from the bad file survives.
    EXPECT_EQ(load_cursors(store->dir()), (CursorMap{{"a", 3}}));
  }
}

TEST(InboxStore, FailedCursorWriteIsLoggedAndKeepsTheCursorInMemory) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  // A folder in the way makes the rename fail.
  fs::create_directories(store->dir() / "cursors.dat" / "x");
  // Captures only the lines from the ack below, so exactly one warning is expected.
  LogCapture capture;
  store->ack("r", 4);
  EXPECT_EQ(store->cursor("r"), 4u);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] failed to persist inbox cursors; acks may replay, error="), std::string::npos)
      << lines[0];
  // The temporary file went away with the failure.
  EXPECT_EQ(files_in(store->dir()), (std::vector<fs::path>{"cursors.dat", "log.dat"}));
  // Once the way is clear the next move writes the whole map.
  fs::remove_all(store->dir() / "cursors.dat");
  store->ack("r", 5);
  // The map holds only "r", so "whole map" here means r's latest value, 5.
  EXPECT_EQ(load_cursors(store->dir()), (CursorMap{{"r", 5}}));
}

TEST(InboxStore, RacingAcksNeverCorruptTheFileNorMoveACursorBack) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  constexpr int threads = 8;
  constexpr std::uint64_t per_thread = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Each thread captures store by reference; every thread is joined before any check.
    pool.emplace_back([&, t] {
      // Two threads share each reader, acking interleaved numbers.
      const std::string reader = "r" + std::to_string(t / 2);
      // Even threads ack 2, 4, …, 50 and odd threads 3, 5, …, 51, so each shared reader sees both
      // sequences interleaved.
      for (std::uint64_t i = 1; i <= per_thread; ++i) store->ack(reader, i * 2 + (t % 2));
    });
  }
  for (auto& th : pool) th.join();
  // The highest ack for each reader is 25*2+1 = 51. Because acks only move forward, any
  // interleaving must end there, both in memory and on disk.
  const CursorMap want = {{"r0", 51}, {"r1", 51}, {"r2", 51}, {"r3", 51}};
  for (const auto& [reader, seq] : want) EXPECT_EQ(store->cursor(reader), seq);
  EXPECT_EQ(load_cursors(store->dir()), want);
  EXPECT_EQ(files_in(store->dir()), (std::vector<fs::path>{"cursors.dat", "log.dat"}));
}

TEST(InboxStore, TornTailIsCutAndLoggedWithTheByteCount) {
  TempDir tmp;
  {
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(rec("one")));
    ASSERT_TRUE(store->append(rec("two")));
  }
  const auto log = tmp.path() / "alice" / "log.dat";
  // whole is the length of the log with two good records, kept to check the truncation.
  auto bytes = read_file(log);
  const auto whole = bytes.size();
  bytes.insert(bytes.end(), {0x40, 0x00, 0x00, 0x00, 0x01, 0x03});  // half a frame
  write_file(log, bytes);

  LogCapture capture;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  // The frame log says it kept the cut bytes; the inbox names the byte count.
  auto lines = capture.lines();
  // The frame log warns first and the inbox second, and bytes=6 matches the six bytes appended
  // above.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] frame log damaged; cut what could not be read and kept a copy of it beside the log"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[WARN] inbox log had a torn tail; truncated to the last valid record, bytes=6, dir="),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find((tmp.path() / "alice").string()), std::string::npos);
  // The file is cut back to exactly its length before the damage, and numbering carries on from 3.
  EXPECT_EQ(read_file(log).size(), whole);
  EXPECT_EQ(store->len(), 2u);
  EXPECT_EQ(stored(store->append(rec("three"))), 3u);
}

TEST(InboxStore, UnopenableLogIsReportedLeftAloneAndOtherPartitionsStillOpen) {
  TempDir tmp;
  const tosk_protocol::Bytes foreign = {'T', 'R', 'L', 'O', 'G', 0, 0, 1, 1, 0, 0, 0, 7};
  write_file(tmp.path() / "broken" / "log.dat", foreign);
  write_file(tmp.path() / "broken" / "cursors.dat", tosk_protocol::encode(CursorMap{{"a", 1}}));
  auto broken = TestStore::open(tmp.path(), "broken");
  // The file has a header that is not this log's, so opening fails with invalid_data instead of
  // repairing the file.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "invalid_data");
  EXPECT_NE(broken.error().message().find("frame log header mismatch"), std::string::npos);
  // The unreadable log is left as it was: no truncation and no copy set aside beside it.
  EXPECT_EQ(read_file(tmp.path() / "broken" / "log.dat"), foreign);
  EXPECT_EQ(files_in(tmp.path() / "broken"), (std::vector<fs::path>{"cursors.dat", "log.dat"}));

  // A failed partition does not block the same root; a sibling partition opens and numbers from 1.
  auto fine = open_store(tmp.path(), "_anon");
  ASSERT_TRUE(fine);
  EXPECT_EQ(stored(fine->append(rec("x"))), 1u);
}

// A cursor file that cannot be read costs the cursors, never the partition:
// it opens and files, every reader starts again from 0, and the loss is told
// once (one warning, and to the first who asks). A plain file is set aside so
// the next opening does not tell it again; a folder in the way stays.
TEST(InboxStore, UnreadableCursorFileCostsTheCursorsNeverThePartition) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool set_aside;
  };
  // set_aside says whether the bad file is expected to be moved to cursors.dat.bad. A folder
  // cannot be, and stays in place.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& f) { write_file(f / "x", tosk_protocol::Bytes{1}); }, false},
      {"over the limit",
       [](const fs::path& f) { write_file(f, tosk_protocol::Bytes(cursors_file_limit + 1, 0x01)); }, true},
      {"undecodable", [](const fs::path& f) { write_file(f, tosk_protocol::Bytes{0x02, 0x01, 'a'}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "alice" / "cursors.dat";
    c.plant(file);
    std::optional<tosk_protocol::Bytes> planted;
    // The planted bytes are recorded only for regular files, to compare with the set-aside copy
    // later.
    if (fs::is_regular_file(file)) planted = read_file(file);
    LogCapture capture;
    std::optional<tosk_protocol::Result<std::shared_ptr<TestStore>>> s;
    // A bad cursor file must neither throw nor fail the open; the optional tells "threw" apart
    // from an error result.
    EXPECT_NO_THROW(s.emplace(TestStore::open(tmp.path(), "alice")));
    ASSERT_TRUE(s && *s) << (s ? s->error().message() : "threw");
    auto store = **s;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN] inbox cursors could not be read; every reader starts again from 0"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("cursors.dat"), std::string::npos) << lines[0];
    // The loss is handed out once: the first call returns a message naming the file, and the
    // second returns nothing.
    const auto lost = store->take_cursor_loss();
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->find("cursors.dat"), std::string::npos) << *lost;
    EXPECT_FALSE(store->take_cursor_loss());

    EXPECT_EQ(store->cursor("default"), 0u);
    EXPECT_EQ(stored(store->append(rec("new"))), 1u);
    // A set-aside file leaves no directory behind; the folder case still has one.
    EXPECT_EQ(fs::is_directory(file), !c.set_aside);
    if (!c.set_aside) continue;
    // The copy keeps the original bytes exactly.
    EXPECT_EQ(read_file(file.parent_path() / "cursors.dat.bad"), *planted);
    EXPECT_TRUE(store->ack("default", 1));
    EXPECT_EQ(load_cursors(store->dir()), (CursorMap{{"default", 1}}));
    store.reset();
    // A new capture clears the shared lines, so only lines logged by the reopen are seen here.
    // None are expected, because the bad file was moved away and a good one written.
    LogCapture again;
    auto reopened = open_store(tmp.path());
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->take_cursor_loss());
    EXPECT_EQ(again.lines(), std::vector<std::string>{});
    EXPECT_EQ(reopened->cursor("default"), 1u);
  }
}

// A mark names a conversation the partition holds; one it does not hold
// (or holds no more at an opening) hides nothing and is neither kept nor
// written. A mark that moves the cursor is one change, written once, and
// the marks the cursor passed go.
TEST(InboxStore, AMarkIsForAHeldConversationAndWritesItsChangeOnce) {
  // The planted entries are dropped because neither conversation is held when the partition opens.
  // They are also not restored once bob's record is appended afterwards.
  TempDir tmp;
  write_file(tmp.path() / "alice" / "cursors.dat",
             tosk_protocol::encode(CursorMap{{"\x1f" "agent\x1f@ghost", 9}, {"\x1f" "agent\x1f@bob", 9}}));
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(rec("1", dm("carol"))));
  ASSERT_TRUE(store->append(rec("2", dm("bob"))));
  EXPECT_TRUE(store->marks("agent").empty()) << "no record of either when it opened";

  // dm("nobody") has no record in this partition, so the mark is refused with unknown_convo and
  // nothing is kept.
  const auto unknown = store->mark("agent", dm("nobody"), 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "unknown_convo");
  EXPECT_TRUE(store->marks("agent").empty());

  // Bob's record is seq 2 and carol's seq 1 is still unread, so this only records a mark and the
  // cursor stays at 0.
  ASSERT_TRUE(store->mark("agent", dm("bob"), 2));
  EXPECT_EQ(store->marks("agent"), (ConvoMarks{{"@bob", 2}}));
  // A folder in the way makes each write fail, and each logs one line.
  fs::remove(store->dir() / "cursors.dat");
  fs::create_directories(store->dir() / "cursors.dat" / "x");
  LogCapture capture;
  // Marking carol at 1 lets the cursor pass seq 1 and the marked seq 2, so it goes to 2. Both
  // marks are then behind it and are removed.
  ASSERT_TRUE(store->mark("agent", dm("carol"), 1));
  EXPECT_EQ(store->cursor("agent"), 2u) << "over carol's record and bob's marked one";
  EXPECT_TRUE(store->marks("agent").empty()) << "the cursor passed both marks";
  // The cursor move and the removal of the marks are persisted as one write, so the folder in the
  // way causes a single warning.
  EXPECT_EQ(capture.lines().size(), 1u) << "one change, one write";
}

TEST(InboxStore, PartitionNameMustBeOnePlainFolderName) {
  TempDir tmp;
  const fs::path root = tmp.path() / "inbox";
  // Each name is either empty, a dot name, contains a separator, or has an embedded NUL.
  const std::vector<std::string_view> refused = {"", ".", "..", "a/b", "../escape", "/abs", std::string_view("a\0b", 3)};
  for (std::string_view name : refused) {
    SCOPED_TRACE(std::string(name));
    auto s = TestStore::open(root, name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), "bad_arg");
  }
  // Refused names are checked before anything is created, so even the root folder is never made.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{});
  // "..hidden" is accepted: only the exact dot names are refused, not names that merely start with
  // dots.
  for (std::string_view name : {"_anon", "bob-2", "..hidden"}) EXPECT_TRUE(TestStore::open(root, name)) << name;
}

TEST(InboxStore, FailedAppendChangesNothingInMemory) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_EQ(stored(store->append(rec("first"))), 1u);
  const auto log_before = read_file(store->dir() / "log.dat");
  // Larger than the log's record limit: refused before anything is written.
  TestRecord huge = rec("huge");
  // The text alone fills the whole record limit, so together with the record's other fields the
  // encoded record exceeds it.
  huge.text.assign(tosk_mesh::framed::inbox_log.record_limit, 'x');
  auto r = store->append(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "invalid_data");
  EXPECT_EQ(read_file(store->dir() / "log.dat"), log_before);
  EXPECT_EQ(store->len(), 1u);
  // Neither the number nor the id was used up.
  TestRecord small = rec("huge");
  // Same id as the refused record, yet it is stored at 2: the failed append used up neither the
  // sequence number nor the id.
  EXPECT_EQ(stored(store->append(small)), 2u);
}

TEST(InboxStore, ChangesAnnounceEveryStoredAppend) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  // The subscription is tied to a local io_context but polled with try_recv, so the io_context is
  // never run.
  auto sub = store->changes().subscribe(io.get_executor());
  // Nothing is queued before the first append.
  EXPECT_FALSE(sub.try_recv().value);
  ASSERT_TRUE(store->append(rec("a")));
  auto got = sub.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, 1u);
  // No message follows a duplicate, so subscribers hear only of sequence numbers that were
  // actually stored.
  EXPECT_FALSE(stored(store->append(rec("a"))));  // a duplicate stores nothing and says nothing
  EXPECT_FALSE(sub.try_recv().value);
}

}  // namespace
}  // namespace tosk_daemon::inbox
