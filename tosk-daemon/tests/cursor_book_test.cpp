#include "tosk_daemon/inbox/cursor_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::inbox::book_test {
namespace {

using tosk_protocol::testing::TempDir;
namespace fs = std::filesystem;

std::string code_of(const tosk_protocol::Status& st) { return st ? "ok" : st.error().code(); }

// Reader names come from any local caller: only bounded, printable ones get
// a place, and a refused one writes nothing.
TEST(CursorBook, TakesOnlyBoundedPrintableReaderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default", "ok"},
      {std::string(max_reader_name, 'a'), "ok"},
      {"agent lab · ünï", "ok"},
      {"", "bad_consumer"},
      {std::string(max_reader_name + 1, 'a'), "bad_consumer"},
      {"forged\x1f" "default\x1f@bob", "bad_consumer"},
      {"tab\there", "bad_consumer"},
      {"del\x7f", "bad_consumer"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    CursorBook book(tmp.path(), {});
    EXPECT_EQ(code_of(book.ack(name, 3)), want);
    EXPECT_EQ(code_of(book.mark(name, "@bob", 5, 0)), want);
    EXPECT_EQ(fs::exists(tmp.path() / cursors_file_name), want == "ok");
    EXPECT_EQ(book.get(name), want == "ok" ? 3u : 0u);
  }
}

// Past its limits the book refuses a new reader or mark and changes nothing;
// known readers and marks still move, a mark the cursor passes frees its
// room, and the file always reads back as the book holds it.
TEST(CursorBook, RefusesNewReadersAndMarksPastItsLimitsAndMarksGoOnceTheCursorPasses) {
  TempDir tmp;
  CursorBook book(tmp.path(), {}, CursorLimits{.readers = 3, .marks = 2});
  for (const char* r : {"r0", "r1", "r2"}) ASSERT_TRUE(book.ack(r, 1)) << r;
  EXPECT_EQ(code_of(book.ack("r3", 1)), "too_many_consumers");
  EXPECT_EQ(code_of(book.ack("r3", 0)), "ok") << "nothing moves, nothing is kept";
  EXPECT_EQ(code_of(book.ack("r0", 4)), "ok");
  for (const auto own : own_readers) EXPECT_EQ(code_of(book.ack(own, 1)), "ok") << own;

  EXPECT_EQ(code_of(book.mark("r0", "@a", 9, 0)), "ok");
  EXPECT_EQ(code_of(book.mark("r1", "@b", 9, 0)), "ok");
  EXPECT_EQ(code_of(book.mark("r0", "@c", 9, 0)), "too_many_marks");
  EXPECT_EQ(code_of(book.mark("r0", "@a", 10, 0)), "ok") << "a held mark still moves";
  EXPECT_EQ(code_of(book.mark("r3", "@a", 9, 2)), "too_many_consumers") << "it would move a new reader's cursor";
  EXPECT_EQ(code_of(book.mark("r0", std::string(max_marked_convo_key + 1, 'x'), 9, 0)), "bad_arg");
  EXPECT_EQ(book.marks("r0"), (ConvoMarks{{"@a", 10}}));

  // r0's cursor passes its mark: the mark goes, and with it the refusal.
  ASSERT_TRUE(book.ack("r0", 10));
  EXPECT_TRUE(book.marks("r0").empty());
  EXPECT_EQ(code_of(book.mark("r0", "@c", 12, 0)), "ok");
  // A mark at or below the cursor is no mark; one the same change passes
  // takes no room either.
  EXPECT_EQ(code_of(book.mark("r2", "@d", 1, 0)), "ok");
  EXPECT_EQ(code_of(book.mark("r2", "@d", 6, 6)), "ok");
  EXPECT_TRUE(book.marks("r2").empty());
  EXPECT_EQ(book.get("r2"), 6u);

  const CursorMap want = {{"claude-code", 1}, {"default", 1}, {"r0", 10},           {"r1", 1},
                          {"r2", 6},          {"tosk-mcp", 1}, {"web", 1},           {"\x1fr0\x1f@c", 12},
                          {"\x1fr1\x1f@b", 9}};
  EXPECT_EQ(load_cursors(tmp.path()), want);
}

// The readers tosk ships run fixed commands that cannot read under another
// name: a book other readers filled with names and marks still gives each
// of them a place and room for its marks.
TEST(CursorBook, AFullBookKeepsAPlaceAndMarksForEveryShippedReader) {
  CursorMap full;
  for (std::size_t i = 0; i < max_readers; ++i) full["r" + std::to_string(i)] = 1;
  for (std::size_t i = 0; i < max_marks; ++i) full["\x1fr0\x1f@c" + std::to_string(i)] = 9;
  TempDir tmp;
  CursorBook book(tmp.path(), full);
  EXPECT_EQ(code_of(book.ack("newcomer", 2)), "too_many_consumers");
  EXPECT_EQ(code_of(book.mark("r1", "@new", 9, 0)), "too_many_marks");
  for (const auto shipped : tosk_protocol::cmd::shipped_consumers) {
    EXPECT_EQ(code_of(book.ack(shipped, 2)), "ok") << shipped;
    EXPECT_EQ(code_of(book.mark(shipped, "@new", 9, 0)), "ok") << shipped;
  }
  const auto written = load_cursors(tmp.path());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->size(), full.size() + 2 * tosk_protocol::cmd::shipped_consumers.size());

  // Their marks have a bounded room of their own.
  TempDir small;
  CursorBook bounded(small.path(), {}, CursorLimits{.readers = 0, .marks = 0, .own_marks = 1});
  EXPECT_EQ(code_of(bounded.mark("default", "@a", 9, 0)), "ok");
  EXPECT_EQ(code_of(bounded.mark("web", "@a", 9, 0)), "too_many_marks");
  EXPECT_EQ(code_of(bounded.mark("agent", "@a", 9, 0)), "too_many_marks");
}

// A map an older daemon wrote keeps what a reader can still name: entries
// of names no command can give go, and so do marks the cursor passed.
TEST(CursorBook, AnOlderMapKeepsOnlyWhatAReaderCanStillUse) {
  TempDir tmp;
  const std::string long_name(300, 'n');
  const CursorMap older = {{"default", 7},
                           {long_name, 3},
                           {"", 2},
                           {"\x1f" "default\x1f@bob", 5},
                           {"\x1f" "default\x1f@carol", 9},
                           {"\x1f" + long_name + "\x1f@bob", 9},
                           {"\x1fno-second-separator", 9},
                           {"\x1f" "agent\x1f@bob", 4}};
  CursorBook book(tmp.path(), older);
  EXPECT_EQ(book.get("default"), 7u);
  EXPECT_EQ(book.get(long_name), 0u);
  EXPECT_EQ(book.marks("default"), (ConvoMarks{{"@carol", 9}}));
  EXPECT_EQ(book.marks("agent"), (ConvoMarks{{"@bob", 4}}));
  book.drop_marks_unless([](std::string_view convo) { return convo == "@carol"; });
  EXPECT_TRUE(book.marks("agent").empty());
  ASSERT_TRUE(book.ack("default", 8));
  EXPECT_EQ(load_cursors(tmp.path()), (CursorMap{{"default", 8}, {"\x1f" "default\x1f@carol", 9}}));
}

// The file the daemon writes is one it reads back: a map over the loader's
// limit is refused before a byte is written, and the old file stays.
TEST(CursorBook, AMapTooLargeToReadBackIsNeverWritten) {
  TempDir tmp;
  ASSERT_TRUE(write_cursors(tmp.path(), CursorMap{{"default", 1}}));
  CursorMap huge;
  for (int i = 0; huge.size() * 250 < cursors_file_limit + 4096; ++i) huge[std::to_string(i) + std::string(250, 'x')] = 1;
  auto written = write_cursors(tmp.path(), huge);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), "too_large");
  EXPECT_EQ(load_cursors(tmp.path()), (CursorMap{{"default", 1}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tosk_daemon::inbox::book_test
