/*
 * Checks FrameLog open and append on disk. It covers folder and file creation with private modes,
 * exact cuts of torn or damaged tails, and recovery that drops only a damaged frame while keeping
 * a private copy of the cut bytes. It also covers limits on what is opened and refusal of appends
 * the reader would later reject. Helpers build files byte by byte with a 4-byte little-endian
 * length before each body, so each case states the exact file, the records expected and the count
 * of bytes cut.
 */
#include "tosk_mesh/framed/frame_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_mesh/framed/reader.h"

namespace tosk_mesh::framed {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::testing::read_file;
using tosk_protocol::testing::TempDir;
using tosk_protocol::testing::write_file;

// Copies the kind's magic so it can be concatenated with frames.
Bytes magic_of(const LogKind& kind) { return Bytes(kind.magic.begin(), kind.magic.end()); }

// Little-endian length followed by `body` (any length, even a lying one).
Bytes frame_with_length(std::uint32_t len, const Bytes& body) {
  Bytes out;
  // Example: len 300 gives the bytes 2c 01 00 00.
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes frame(const Bytes& body) { return frame_with_length(static_cast<std::uint32_t>(body.size()), body); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Opens accepting every frame; returns the record bodies.
struct RawOpen {
  std::vector<Bytes> records;
  // Held in an optional so a case can close the log with reset() before reopening the same file.
  std::optional<FrameLog> log;
  std::uint64_t truncated = 0;
};
tosk_protocol::Result<RawOpen> open_all(const std::filesystem::path& dir, const LogKind& kind) {
  RawOpen out;
  // The callback accepts every body, so any cut comes from framing alone.
  auto opened = FrameLog::open_raw(dir, "log.dat", kind, [&](ByteView r) {
    out.records.emplace_back(r.begin(), r.end());
    return true;
  });
  if (!opened) return std::unexpected(opened.error());
  out.truncated = opened->truncated;
  out.log.emplace(std::move(opened->log));
  return out;
}

TEST(FrameLog, MissingFileIsCreatedWithExactlyTheMagicAndPrivateModes) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  const mode_t old_mask = ::umask(0);  // show the modes we ask for, not the umask's
  auto opened = open_all(dir, inbox_log);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->records.empty());
  EXPECT_EQ(opened->truncated, 0u);
  // An empty log ends right after the magic, where the first append will go.
  EXPECT_EQ(opened->log->end_offset(), magic_size);
  EXPECT_EQ(read_file(dir / "log.dat"), magic_of(inbox_log));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Both folders made on the way, a and a/b, must be 0700.
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "log.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case writes a file, opens it, and compares the records, the number of bytes cut and the
// file left behind. Without left, the file must be the original minus its last truncated bytes.
TEST(FrameLog, OpenCases) {
  const Bytes inbox = magic_of(inbox_log);
  const Bytes room = magic_of(room_log);
  const Bytes rec_a = {1, 2, 3};
  const Bytes rec_b = filled(300, 0xab);
  const std::uint32_t limit = room_log.record_limit;
  struct Case {
    std::string name;
    LogKind kind;
    Bytes file;
    std::vector<Bytes> records;
    std::uint64_t truncated;
    std::optional<Bytes> left;  // the file after opening, when not a prefix of it
  };
  // Worked counts: "record shorter than its length" announces 10 but holds 4, so 4 length bytes
  // plus 4 body bytes are cut, giving 8. "huge length" cuts 4 + 3 = 7. "length one above the
  // limit" cuts 4 + limit + 1. A zero length in the middle costs only its own 4 bytes, and the
  // file is rewritten without it.
  const std::vector<Case> cases = {
      {"magic only", inbox_log, inbox, {}, 0},
      {"magic plus 1 byte", inbox_log, cat({inbox, {0x01}}), {}, 1},
      {"magic plus 2 bytes", inbox_log, cat({inbox, {0x01, 0x00}}), {}, 2},
      {"magic plus 3 bytes", inbox_log, cat({inbox, {0x01, 0x00, 0x00}}), {}, 3},
      {"two whole records", inbox_log, cat({inbox, frame(rec_a), frame(rec_b)}), {rec_a, rec_b}, 0},
      {"half a length after a record", inbox_log, cat({inbox, frame(rec_a), {0x05, 0x00}}), {rec_a}, 2},
      {"record shorter than its length", inbox_log,
       cat({inbox, frame(rec_a), frame_with_length(10, {1, 2, 3, 4})}), {rec_a}, 8},
      {"length equal to the limit", room_log, cat({room, frame(filled(limit, 7))}), {filled(limit, 7)}, 0},
      {"length one above the limit", room_log,
       cat({room, frame(rec_a), frame(filled(limit + 1, 7))}), {rec_a}, 4 + limit + 1},
      {"zero length in the middle costs only itself", inbox_log,
       cat({inbox, frame(rec_a), frame_with_length(0, {}), frame(rec_b), frame(rec_a)}), {rec_a, rec_b, rec_a},
       4, cat({inbox, frame(rec_a), frame(rec_b), frame(rec_a)})},
      {"zero length first", inbox_log, cat({inbox, frame_with_length(0, {}), frame(rec_a)}), {rec_a}, 4,
       cat({inbox, frame(rec_a)})},
      {"huge length", inbox_log, cat({inbox, frame_with_length(0xffffffff, rec_a)}), {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp.path() / "log.dat", c.file);
    auto opened = open_all(tmp.path(), c.kind);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->records, c.records);
    EXPECT_EQ(opened->truncated, c.truncated);
    const Bytes want =
        c.left.value_or(Bytes(c.file.begin(), c.file.end() - static_cast<std::ptrdiff_t>(c.truncated)));
    EXPECT_EQ(read_file(tmp.path() / "log.dat"), want);
    // end_offset must equal the kept size so the next append lands right after the last kept
    // record.
    EXPECT_EQ(opened->log->end_offset(), want.size());
  }
}

// Headers that are too short, belong to another kind or differ in one byte fail as invalid_data,
// and the file must stay untouched.
TEST(FrameLog, ShortOrForeignHeaderFailsAndLeavesTheFileAlone) {
  const Bytes inbox = magic_of(inbox_log);
  std::vector<std::pair<std::string, Bytes>> cases;
  // n stops below magic_size; a file of exactly the magic is the valid "magic only" case.
  for (std::size_t n = 1; n < magic_size; ++n) {
    cases.emplace_back("first " + std::to_string(n) + " magic bytes", Bytes(inbox.begin(), inbox.begin() + n));
  }
  cases.emplace_back("seven zero bytes", filled(7, 0));
  cases.emplace_back("room magic in an inbox", cat({magic_of(room_log), frame({1})}));
  cases.emplace_back("last magic byte differs", cat({Bytes(inbox.begin(), inbox.end() - 1), {0x02}}));
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    write_file(tmp.path() / "log.dat", content);
    auto opened = open_all(tmp.path(), inbox_log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "invalid_data");
    EXPECT_EQ(opened.error().innermost(), "frame log header mismatch");
    EXPECT_EQ(read_file(tmp.path() / "log.dat"), content);
  }
}

// The framing is sound here, so the decoder decides what is cut: a frame whose body fails to
// decode is dropped while the records after it are kept.
TEST(FrameLog, UndecodableRecordIsCutAndLaterRecordsKept) {
  TempDir tmp;
  const Bytes good = tosk_protocol::encode(std::string("hello"));
  const Bytes bad = {0x05, 'a', 'b'};            // announces 5 bytes, has 2
  const Bytes bad_utf8 = {0x02, 0xc3, 0x28};     // invalid UTF-8
  const Bytes trailing = cat({good, {9, 9, 9}});  // bytes after the value are ignored
  write_file(tmp.path() / "log.dat",
             cat({magic_of(room_log), frame(good), frame(trailing), frame(bad), frame(good)}));
  auto loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", room_log);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->records, (std::vector<std::string>{"hello", "hello", "hello"}));
  // The 4 length bytes plus the 3 body bytes of bad: 7.
  EXPECT_EQ(loaded->truncated, 4 + bad.size());
  EXPECT_EQ(read_file(tmp.path() / "log.dat"), cat({magic_of(room_log), frame(good), frame(trailing), frame(good)}));

  // Invalid UTF-8 is also a decode failure, which leaves no records.
  write_file(tmp.path() / "log.dat", cat({magic_of(room_log), frame(bad_utf8)}));
  loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", room_log);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_EQ(loaded->truncated, 4 + bad_utf8.size());
}

TEST(FrameLog, TypedRecordsSurviveReopenAndAppendsFollowACutTail) {
  TempDir tmp;
  {
    auto loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", inbox_log);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->log.append(std::string("one")));
    ASSERT_TRUE(loaded->log.append(std::string("two")));
  }
  // A crash in the middle of the third append.
  auto bytes = read_file(tmp.path() / "log.dat");
  // The length claims 0x20 = 32 bytes but only 3 follow, so all 7 bytes of the torn frame are cut.
  const Bytes partial = {0x20, 0x00, 0x00, 0x00, 0x1f, 't', 'h'};
  bytes.insert(bytes.end(), partial.begin(), partial.end());
  write_file(tmp.path() / "log.dat", bytes);
  {
    auto loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", inbox_log);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->records, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(loaded->truncated, partial.size());
    // Appends after the cut start where "two" ends, so the reopened log reads back all four
    // records and cuts nothing.
    ASSERT_TRUE(loaded->log.append(std::string("three")));
    // An encoded value passed to append_bytes reads back the same as append of the value.
    ASSERT_TRUE(loaded->log.append_bytes(tosk_protocol::encode(std::string("four"))));
  }
  auto loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", inbox_log);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(loaded->truncated, 0u);
  EXPECT_EQ(loaded->log.end_offset(), read_file(tmp.path() / "log.dat").size());
}

TEST(FrameLog, AppendWritesOneFrameAndRefusesRecordsTheReaderWouldReject) {
  TempDir tmp;
  auto opened = open_all(tmp.path(), room_log);
  ASSERT_TRUE(opened);
  FrameLog& log = *opened->log;
  ASSERT_TRUE(log.append_bytes(filled(room_log.record_limit, 1)));
  const Bytes after_first = read_file(tmp.path() / "log.dat");
  EXPECT_EQ(after_first, cat({magic_of(room_log), frame(filled(room_log.record_limit, 1))}));

  // These are exactly the lengths the reader treats as damage, zero and above the limit, so
  // refusing them keeps every written record readable.
  for (const Bytes& refused : {Bytes{}, filled(room_log.record_limit + 1, 1)}) {
    auto r = log.append_bytes(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid_data");
    EXPECT_EQ(read_file(tmp.path() / "log.dat"), after_first);
  }
  ASSERT_TRUE(log.append_bytes(Bytes{42}));
  EXPECT_EQ(read_file(tmp.path() / "log.dat"), cat({after_first, frame({42})}));
}

// Peers' messages and room events are what grows a log: an append that would
// take the file past the size the next open accepts is refused, so the log
// always opens again with every record it took.
TEST(FrameLog, AppendNeverGrowsTheFileBeyondWhatOpenReads) {
  TempDir tmp;
  LogKind small = inbox_log;
  // Room for the magic plus three frames of 10-byte bodies: magic_size + 3 × (4 + 10) = magic_size
  // + 42.
  small.file_limit = magic_size + 3 * (length_size + 10);
  auto opened = open_all(tmp.path(), small);
  ASSERT_TRUE(opened);
  FrameLog& log = *opened->log;
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(log.append_bytes(filled(10, i))) << int{i};
  const Bytes full = read_file(tmp.path() / "log.dat");
  ASSERT_EQ(full.size(), small.file_limit);
  // Even a 1-byte body is refused, since the file already equals the limit.
  for (const Bytes& refused : {Bytes{9}, filled(10, 9)}) {
    auto r = log.append_bytes(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "too_large");
    // The message must name the log's path.
    EXPECT_NE(r.error().message().find((tmp.path() / "log.dat").string()), std::string::npos)
        << r.error().message();
    EXPECT_EQ(read_file(tmp.path() / "log.dat"), full);
  }
  // Closes the log first so the reopen sees only what is on disk.
  opened->log.reset();
  auto again = open_all(tmp.path(), small);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->records, (std::vector<Bytes>{filled(10, 0), filled(10, 1), filled(10, 2)}));
}

// A file size limit lets the write go partly through and then fail; the log must roll back to its
// size before the append.
TEST(FrameLog, FailedWriteLeavesNoPartialFrame) {
  TempDir tmp;
  auto opened = open_all(tmp.path(), inbox_log);
  ASSERT_TRUE(opened);
  FrameLog& log = *opened->log;
  ASSERT_TRUE(log.append_bytes(Bytes{1, 2, 3}));
  const Bytes before = read_file(tmp.path() / "log.dat");

  // A file size limit makes the kernel accept part of the frame, then refuse.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ turns the over-limit write into an error return instead of ending the
  // process.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only 10 bytes past the current end, fewer than the 4 + 100 the frame needs.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = log.append_bytes(filled(100, 9));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "io");
  // The file is byte for byte what it was, so no partial frame remains.
  EXPECT_EQ(read_file(tmp.path() / "log.dat"), before);
  // The next append lands where the failed one started, and reopening finds no damage.
  ASSERT_TRUE(log.append_bytes(Bytes{4}));
  auto reopened = open_all(tmp.path(), inbox_log);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->records, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  EXPECT_EQ(reopened->truncated, 0u);
}

// A file where a folder is needed makes folder creation fail, reported as io.
TEST(FrameLog, OpenFailsOnAFolderThatCannotBeMade) {
  TempDir tmp;
  write_file(tmp.path() / "file", Bytes{1});
  auto opened = open_all(tmp.path() / "file" / "sub", inbox_log);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "io");
}

// Files beside the log whose names start with "log.dat.damaged-".
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& dir) {
  // Lists the side files where open keeps the bytes it cut.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("log.dat.damaged-")) out.push_back(e.path());
  }
  return out;
}

TEST(FrameLog, DamagedLengthCostsOneRecordAndTheCutBytesAreKept) {
  // Forty records; the length field of the fourth is damaged in different
  // ways. Before, every later record was cut and nothing was kept.
  struct Case {
    const char* name;
    std::function<void(std::uint8_t* length)> damage;
  };
  // Bit 17 adds 131072 to the length, running it past the file end. The top bit makes it at least
  // 2^31, above the limit. Zero is refused outright. Each case must lose only the fourth record.
  const Case cases[] = {
      {"bit 17 set: runs past the end", [](std::uint8_t* l) { l[2] ^= 0x02; }},
      {"top bit set: above the limit", [](std::uint8_t* l) { l[3] ^= 0x80; }},
      {"zeroed", [](std::uint8_t* l) { l[0] = l[1] = l[2] = l[3] = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::vector<std::string> written;
    std::vector<std::size_t> starts;
    {
      auto loaded = FrameLog::open<std::string>(tmp.path(), "log.dat", inbox_log);
      ASSERT_TRUE(loaded);
      for (int i = 0; i < 40; ++i) {
        written.push_back("message number " + std::to_string(i) + std::string(100, 'x'));
        // Each frame's start offset is kept so the damaged frame's span can be computed.
        starts.push_back(loaded->log.end_offset());
        ASSERT_TRUE(loaded->log.append(written.back()));
      }
    }
    Bytes file = read_file(tmp.path() / "log.dat");
    const Bytes original = file;
    const std::size_t hit = starts[3];
    // hit_len covers the whole fourth frame, length field plus body, and must equal the bytes cut.
    const std::size_t hit_len = starts[4] - starts[3];
    c.damage(file.data() + hit);
    write_file(tmp.path() / "log.dat", file);

    auto opened = open_all(tmp.path(), inbox_log);
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> want = written;
    // Only the record at index 3 is lost.
    want.erase(want.begin() + 3);
    std::vector<Bytes> want_bytes;
    for (const auto& w : want) want_bytes.push_back(tosk_protocol::encode(w));
    EXPECT_EQ(opened->records, want_bytes);
    EXPECT_EQ(opened->truncated, hit_len);

    // The log is the original without the damaged frame.
    Bytes without = original;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(hit),
                  without.begin() + static_cast<std::ptrdiff_t>(hit + hit_len));
    EXPECT_EQ(read_file(tmp.path() / "log.dat"), without);

    // Everything from the damage on, as it was, private.
    const auto copies = damaged_copies(tmp.path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds everything from the damage to the old end, including the intact records that
    // stay in the log.
    EXPECT_EQ(read_file(copies[0]), Bytes(file.begin() + static_cast<std::ptrdiff_t>(hit), file.end()));
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Appends follow the last kept record, and the log reopens whole.
    ASSERT_TRUE(opened->log->append_bytes(Bytes{7}));
    opened->log.reset();
    auto again = open_all(tmp.path(), inbox_log);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->truncated, 0u);
    // 39 kept records plus the new one; no second copy appears because the file is now whole.
    EXPECT_EQ(again->records.size(), 40u);
    EXPECT_EQ(damaged_copies(tmp.path()).size(), 1u);
  }
}

TEST(FrameLog, TornTailIsCutAndKept) {
  TempDir tmp;
  // A frame announcing 32 bytes with only 2 present: all 6 bytes are cut and the copy holds
  // exactly those bytes.
  const Bytes partial = {0x20, 0x00, 0x00, 0x00, 0x1f, 't'};
  write_file(tmp.path() / "log.dat", cat({magic_of(inbox_log), frame({1}), partial}));
  auto opened = open_all(tmp.path(), inbox_log);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->records, (std::vector<Bytes>{{1}}));
  EXPECT_EQ(opened->truncated, partial.size());
  const auto copies = damaged_copies(tmp.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), partial);
}

// When the damaged part cannot be copied, open fails with a message naming the log, and neither
// the log nor the folder changes. No bytes are cut that could not be kept.
TEST(FrameLog, DamageIsLeftAloneWhenItsCopyCannotBeWritten) {
  TempDir tmp;
  const Bytes file = cat({magic_of(inbox_log), frame({1}), frame_with_length(0, {}), frame({2})});
  write_file(tmp.path() / "log.dat", file);
  // A file size limit below the damaged part: the copy cannot be written,
  // as on a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 4 bytes is below any copy of the damaged part, so writing the copy fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto opened = open_all(tmp.path(), inbox_log);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("keep damaged part of " + (tmp.path() / "log.dat").string()),
            std::string::npos)
      << opened.error().message();
  EXPECT_EQ(read_file(tmp.path() / "log.dat"), file);
  EXPECT_TRUE(damaged_copies(tmp.path()).empty());
}

// Links, whether dangling or to a real log, FIFOs, folders and files above file_limit are refused
// as io errors naming the path.
TEST(FrameLog, OnlyARegularFileNoLargerThanTheLimitIsOpened) {
  TempDir tmp;
  const auto outside = tmp.path() / "outside";
  std::filesystem::create_directory(outside);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log)> make;
    std::string error;
  };
  const Case cases[] = {
      {"dangling link", [&](const auto& log) { std::filesystem::create_symlink(outside / "planted", log); },
       "a symbolic link, not a log file"},
      {"link to a log",
       [&](const auto& log) {
         write_file(outside / "real", magic_of(inbox_log));
         std::filesystem::create_symlink(outside / "real", log);
       },
       "a symbolic link, not a log file"},
      {"fifo", [](const auto& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const auto& log) { std::filesystem::create_directory(log); }, "Is a directory"},
      {"sparse 64 GiB",
       [](const auto& log) {
         write_file(log, magic_of(inbox_log));
         // The file is sparse, so the case needs no real 64 GiB of disk; 64 << 30 is 68719476736.
         std::filesystem::resize_file(log, std::uint64_t{64} << 30);
       },
       "log of 68719476736 bytes, above the limit of 1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp.path() / c.name;
    std::filesystem::create_directory(dir);
    c.make(dir / "log.dat");
    auto opened = open_all(dir, inbox_log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "io");
    EXPECT_NE(opened.error().message().find((dir / "log.dat").string()), std::string::npos)
        << opened.error().message();
    EXPECT_NE(opened.error().message().find(c.error), std::string::npos) << opened.error().message();
  }
  // Nothing was created through the links, and the linked log is unchanged.
  EXPECT_FALSE(std::filesystem::exists(outside / "planted"));
  EXPECT_EQ(read_file(outside / "real"), magic_of(inbox_log));

  // A use's own limit.
  LogKind small = inbox_log;
  // The file below is magic plus a 5-byte frame with its 4-byte length, 17 bytes, one over this
  // limit.
  small.file_limit = 16;
  const auto dir = tmp.path() / "small";
  write_file(dir / "log.dat", cat({magic_of(inbox_log), frame({1, 2, 3, 4, 5})}));
  auto refused = FrameLog::open_raw(dir, "log.dat", small, [](ByteView) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("log of 17 bytes, above the limit of 16"), std::string::npos)
      << refused.error().message();
}

// Once it meets the zero length, the reader marks itself done and keeps returning nothing, even
// though a good frame follows.
TEST(FrameReader, StopsForGoodAtTheFirstBadFrame) {
  const Bytes file = cat({magic_of(inbox_log), frame({1}), frame_with_length(0, {}), frame({2})});
  FrameReader reader(file, inbox_log.record_limit);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->record.begin(), first->record.end()), Bytes{1});
  // end is the offset just past the frame: magic, 4 length bytes, 1 body byte.
  EXPECT_EQ(first->end, magic_size + 5);
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace tosk_mesh::framed
