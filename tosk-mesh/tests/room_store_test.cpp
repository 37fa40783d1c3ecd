/*
 * Tests the on-disk room store: a room lives in a folder named by its key's hex under a root,
 * holding a framed event log and a small meta file. The fixture builds a store through
 * RoomStore::create, and can also write raw frames straight into the log with FrameLog::open_raw
 * to copy what a damaged or foreign writer leaves behind. Tests then reopen the folder with load,
 * load_from_dir, scan or load_archived and check the rebuilt graph and the counts of what replay
 * dropped. Archiving moves the folder under root/archive with a numeric suffix, and load_archived
 * reads it back from there.
 */
#include "tosk_mesh/room/room_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "room_test_util.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_protocol/log.h"

namespace tosk_mesh::log {
namespace {

namespace fs = std::filesystem;
using tosk_protocol::Bytes;
using tosk_protocol::RoomEvent;
using tosk_test::Member;
using tosk_protocol::testing::read_file;
using tosk_protocol::testing::TempDir;
using tosk_protocol::testing::write_file;

// Builds the meta a fresh room is expected to carry: the key, its hex as the room id, a creation
// time (123 unless given) and not archived.
RoomMeta meta_for(const tosk_protocol::RendezvousHash& room, tosk_protocol::TimestampMs ms = 123) {
  return RoomMeta{room, room.to_hex(), ms, false};
}

// Keeps only the permission bits. A failed stat is reported with the path, and the zeroed struct
// then yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A function-local static, so a captureless sink lambda can append to it. It outlives each test,
// so a test that reads it clears it first.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

struct RoomStoreTest : ::testing::Test {
  // Members initialise in declaration order, so tmp must come before root, and root and room
  // before room_dir, which is built from both.
  TempDir tmp;
  fs::path root = tmp.path() / "rooms";
  const tosk_protocol::RendezvousHash room = tosk_test::room_key(0xa5);
  const Member alice = Member::make(1, "alice");
  fs::path room_dir = root / room.to_hex();

  RoomStore make_store() {
    auto s = RoomStore::create(root, meta_for(room));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  // Writes raw events to the room log in the given order, as a damaged or
  // foreign writer might.
  void write_log(const std::vector<RoomEvent>& events) {
    // The validator accepts every payload, so events the store would refuse (out of order, forged,
    // from another room) still reach the file as frames.
    auto opened = framed::FrameLog::open_raw(room_dir, "log.dat", framed::room_log,
                                             [](tosk_protocol::ByteView) { return true; });
    ASSERT_TRUE(opened);
    // A failing ASSERT here only returns from this helper, while the test goes on and fails on its
    // later checks.
    for (const auto& e : events) ASSERT_TRUE(opened->log.append(e));
  }

  // load_from_dir yields an error or an optional room, so a missing room and a failed read are
  // told apart.
  LoadedRoom must_load(const fs::path& dir) {
    auto loaded = RoomStore::load_from_dir(dir, room);
    EXPECT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->has_value());
    return std::move(**loaded);
  }
};

TEST_F(RoomStoreTest, CreateWritesAnEmptyLogAndTheMetaPrivately) {
  RoomStore store = make_store();
  const Bytes log = read_file(room_dir / "log.dat");
  // A new log holds nothing but the frame-log magic header, which is eight bytes long.
  EXPECT_EQ(log, Bytes(framed::room_log.magic.begin(), framed::room_log.magic.end()));
  EXPECT_EQ(log.size(), 8u);
  auto meta = read_meta(room_dir);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(**meta, meta_for(room));
  EXPECT_EQ(store.meta(), meta_for(room));
  EXPECT_EQ(store.dir(), room_dir);
  EXPECT_FALSE(store.join_pending());
  EXPECT_EQ(store.dag().size(), 0u);
  // Folders are 0700 and files 0600, so only the owner can list or read a room.
  EXPECT_EQ(mode_of(room_dir), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(room_dir / "meta.dat"), 0600u);
  EXPECT_EQ(mode_of(room_dir / "log.dat"), 0600u);
  // Meta is written through a temporary file, and none may be left after a successful create.
  EXPECT_FALSE(fs::exists(room_dir / "meta.dat.tmp"));
}

TEST_F(RoomStoreTest, CreateRefusesALogThatHoldsEvents) {
  {
    RoomStore store = make_store();
    ASSERT_TRUE(store.insert(alice.created(room), {}, 0));
  }
  const Bytes log_before = read_file(room_dir / "log.dat");
  const Bytes meta_before = read_file(room_dir / "meta.dat");
  // A different creation time (999) would show up if create rewrote meta before refusing, so both
  // files are compared byte for byte.
  auto again = RoomStore::create(root, meta_for(room, 999));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "already_exists");
  EXPECT_EQ(again.error().innermost(), "room log already exists");
  EXPECT_EQ(read_file(room_dir / "log.dat"), log_before);
  EXPECT_EQ(read_file(room_dir / "meta.dat"), meta_before);
}

TEST_F(RoomStoreTest, CreateReusesAFolderWithAnEmptyLog) {
  { RoomStore store = make_store(); }
  auto again = RoomStore::create(root, meta_for(room, 777));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*read_meta(room_dir))->created_ms, 777u);
}

TEST_F(RoomStoreTest, InsertAppendsWhatTheGraphAcceptsAndLoadRebuildsIt) {
  RoomStore store = make_store();
  RoomEvent g = alice.created(room);
  const auto gid = g.event_id();
  RoomEvent parent = alice.says(room, {gid}, 2000, "parent");
  const auto pid = parent.event_id();
  RoomEvent child = alice.says(room, {pid}, 2001, "child");
  const auto cid = child.event_id();
  // Eve has no Joined or Created event in this room, so the graph refuses her message outright.
  RoomEvent stray = Member::make(9, "eve").says(room, {gid}, 5, "no binding");

  ASSERT_TRUE(store.insert(g, {}, 0));
  // The child names a parent the graph has not seen, so it waits as Pending on pid.
  auto waiting = store.insert(child, {}, 0);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, dag::InsertOutcome(dag::outcome::Pending{{pid}}));
  auto refused = store.insert(stray, {}, 0);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<dag::outcome::Rejected>(*refused));
  const auto size_before = fs::file_size(room_dir / "log.dat");
  // Inserting the parent releases the waiting child, so one call accepts both, listed parent
  // first.
  auto both = store.insert(parent, {}, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, dag::InsertOutcome(dag::outcome::Accepted{{pid, cid}}));
  EXPECT_GT(fs::file_size(room_dir / "log.dat"), size_before);
  // Re-inserting an accepted event reports Duplicate.
  EXPECT_EQ(*store.insert(parent, {}, 0), dag::InsertOutcome(dag::outcome::Duplicate{}));

  const auto heads = store.dag().heads();
  const auto root_hash = store.dag().root_hash();
  // Reloading replays the log; matching heads and root hash show the rebuilt graph equals the live
  // one.
  auto loaded = RoomStore::load(root, room);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->truncated, 0u);
  EXPECT_EQ((*loaded)->rejected, 0u);
  EXPECT_EQ((*loaded)->store.dag().size(), 3u);
  EXPECT_EQ((*loaded)->store.dag().heads(), heads);
  EXPECT_EQ((*loaded)->store.dag().root_hash(), root_hash);
  EXPECT_FALSE((*loaded)->store.join_pending());
}

TEST_F(RoomStoreTest, LoadWithoutMetaIsNoRoom) {
  // A log with no meta file beside it is treated like an absent room, not as an error.
  write_log({alice.created(room)});
  auto loaded = RoomStore::load(root, room);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  auto missing = RoomStore::load(root, tosk_test::room_key(0x01));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RoomStoreTest, LoadCountsWhatTheReplayCouldNotTake) {
  RoomEvent g = alice.created(room);
  const auto gid = g.event_id();
  RoomEvent parent = alice.says(room, {gid}, 2000, "parent");
  const auto pid = parent.event_id();
  RoomEvent child = alice.says(room, {pid}, 2001, "child");
  RoomEvent orphan_parent = alice.says(room, {gid}, 3000, "never stored");
  RoomEvent orphan = alice.says(room, {orphan_parent.event_id()}, 3001, "orphan");
  RoomEvent bad_sig = alice.says(room, {gid}, 4000, "forged");
  // Flipping one bit of the signature makes the event fail verification while its content stays
  // intact.
  bad_sig.sig.bytes[0] ^= 1;
  RoomEvent stray = Member::make(9, "eve").says(room, {pid}, 5, "no binding");
  RoomEvent foreign = alice.says(tosk_test::room_key(0x01), {gid}, 6, "elsewhere");

  struct Case {
    std::string name;
    std::vector<RoomEvent> stored;
    std::size_t accepted;
    std::uint64_t rejected;
  };
  // rejected counts events still unaccepted once replay ends. Repeats of accepted events are not
  // counted, and "refused" loses two: the forged one and the one from another room.
  const std::vector<Case> cases = {
      {"in order", {g, parent, child}, 3, 0},
      {"child before parent", {g, child, parent}, 3, 0},
      {"repeats are not losses", {g, parent, parent, child, g}, 3, 0},
      {"still waiting at the end", {g, orphan, parent}, 2, 1},
      {"refused", {g, bad_sig, foreign, parent}, 2, 2},
      {"waiting then dropped on release", {g, stray, parent}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root so logs from earlier cases cannot leak in.
    fs::remove_all(root);
    ASSERT_TRUE(RoomStore::create(root, meta_for(room)));
    write_log(c.stored);
    LoadedRoom loaded = must_load(room_dir);
    EXPECT_EQ(loaded.store.dag().size(), c.accepted);
    EXPECT_EQ(loaded.rejected, c.rejected);
    EXPECT_EQ(loaded.truncated, 0u);
  }
}

TEST_F(RoomStoreTest, LoadCutsAHalfWrittenTail) {
  RoomEvent g = alice.created(room);
  RoomEvent m = alice.says(room, {g.event_id()}, 2000, "kept");
  { RoomStore store = make_store(); }
  write_log({g, m});
  Bytes bytes = read_file(room_dir / "log.dat");
  const auto whole = bytes.size();
  const Bytes last = tosk_protocol::encode(alice.says(room, {m.event_id()}, 2001, "torn"));
  // Appends a four-byte length written low byte first, as the test assumes frames begin, then only
  // half the payload, so the frame claims more bytes than the file holds.
  bytes.push_back(static_cast<std::uint8_t>(last.size()));
  bytes.push_back(static_cast<std::uint8_t>(last.size() >> 8));
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.insert(bytes.end(), last.begin(), last.begin() + static_cast<long>(last.size() / 2));
  write_file(room_dir / "log.dat", bytes);

  LoadedRoom loaded = must_load(room_dir);
  // Everything past the last whole frame (the four length bytes plus half the payload) is reported
  // as truncated.
  EXPECT_EQ(loaded.truncated, bytes.size() - whole);
  EXPECT_EQ(loaded.rejected, 0u);
  EXPECT_EQ(loaded.store.dag().size(), 2u);
  // Load also cuts the file back to its last whole frame, so the next append starts on a frame
  // boundary.
  EXPECT_EQ(fs::file_size(room_dir / "log.dat"), whole);
}

TEST_F(RoomStoreTest, LoadFailsOnAForeignLog) {
  { RoomStore store = make_store(); }
  write_file(room_dir / "log.dat", tosk_protocol::as_bytes("TOSKIN\x00\x01 not a room log"));
  auto loaded = RoomStore::load(root, room);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().innermost(), "frame log header mismatch");
}

TEST_F(RoomStoreTest, ScanKeepsOnlyActiveReadableRooms) {
  // Only the one scan below may write log lines, so earlier output is cleared.
  log_lines().clear();
  // With no root folder yet, scan returns an empty list rather than an error.
  EXPECT_EQ(RoomStore::scan(root).value(), std::vector<RoomMeta>{});  // no root yet

  auto mk = [&](std::uint8_t fill) {
    auto r = tosk_test::room_key(fill);
    EXPECT_TRUE(RoomStore::create(root, meta_for(r)));
    return root / r.to_hex();
  };
  mk(0x01);
  mk(0x02);
  const fs::path archived = mk(0x03);
  RoomMeta m = *read_meta(archived).value();
  m.archived = true;
  ASSERT_TRUE(write_meta(archived, m));
  const fs::path no_meta = mk(0x04);
  fs::remove(no_meta / "meta.dat");
  const fs::path garbage = mk(0x05);
  write_file(garbage / "meta.dat", Bytes{0x01, 0x02});
  const fs::path unreadable = mk(0x06);
  fs::remove(unreadable / "meta.dat");
  // A directory named meta.dat cannot be read as a file whatever the process's permissions.
  fs::create_directory(unreadable / "meta.dat");  // reading it fails even for root
  // A room-looking archive folder and a plain file are never rooms.
  ASSERT_TRUE(RoomStore::create(root, meta_for(tosk_test::room_key(0x07))));
  // Named "archive", this folder holds a valid room yet is skipped, being the folder where
  // archived rooms live.
  fs::rename(root / tosk_test::room_key(0x07).to_hex(), root / "archive");
  write_file(root / "notes.txt", tosk_protocol::as_bytes("x"));
  // A link to a room elsewhere is not followed.
  TempDir elsewhere;
  ASSERT_TRUE(RoomStore::create(elsewhere.path(), meta_for(tosk_test::room_key(0x08))));
  fs::create_directory_symlink(elsewhere.path() / tosk_test::room_key(0x08).to_hex(),
                               root / tosk_test::room_key(0x08).to_hex());

  tosk_protocol::log::set_sink_for_tests([](std::string_view l) { log_lines().emplace_back(l); });
  auto found = RoomStore::scan(root);
  // The sink is reset straight after the scan so later tests do not write into log_lines.
  tosk_protocol::log::set_sink_for_tests(nullptr);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> ids;
  for (const auto& meta : *found) ids.push_back(meta.room_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{tosk_test::room_key(0x01).to_hex(),
                                           tosk_test::room_key(0x02).to_hex()}));
  // Of all the skipped entries, just one is logged; the rest are dropped silently.
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("skipping unreadable room folder"), std::string::npos);
}

TEST_F(RoomStoreTest, ArchiveMovesTheFolderAndASecondArchiveInTheSameSecondStays) {
  {
    RoomStore store = make_store();
    ASSERT_TRUE(store.insert(alice.created(room), {}, 0));
    // archive consumes the store and uses the given seconds value as the folder's suffix.
    auto moved = RoomStore::archive(std::move(store), root, 1700000000);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, root / "archive" / (room.to_hex() + "-1700000000"));
    EXPECT_FALSE(fs::exists(room_dir));
    EXPECT_TRUE((*read_meta(*moved))->archived);
    // The archive folder is created with the same owner-only mode as the root.
    EXPECT_EQ(mode_of(root / "archive"), 0700u);
  }
  EXPECT_TRUE(RoomStore::scan(root).value().empty());

  RoomStore again = make_store();
  // The target folder root/archive/<hex>-1700000000 already exists, so this archive fails.
  auto second = RoomStore::archive(std::move(again), root, 1700000000);
  ASSERT_FALSE(second);
  EXPECT_TRUE(fs::exists(room_dir / "log.dat"));
  // The failed archive still leaves the room marked archived in place, so scan no longer lists it.
  EXPECT_TRUE((*read_meta(room_dir))->archived);
  EXPECT_TRUE(RoomStore::scan(root).value().empty());
  // The first archive is untouched and still readable.
  auto old = RoomStore::load_archived(root, room);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->store.dag().size(), 1u);
}

TEST_F(RoomStoreTest, LoadArchivedPicksTheNewestNumberedFolder) {
  const std::string hex = room.to_hex();
  auto archive_with = [&](std::string name, std::size_t messages) {
    const fs::path dir = root / "archive" / name;
    fs::create_directories(dir);
    ASSERT_TRUE(write_meta(dir, meta_for(room)));
    std::vector<RoomEvent> events{alice.created(room)};
    for (std::size_t i = 0; i < messages; ++i) {
      // Each message chains onto the one before, so an archive holding n messages loads a graph of
      // n+1 events.
      events.push_back(alice.says(room, {events.back().event_id()}, 2000 + i, "m"));
    }
    auto opened = framed::FrameLog::open_raw(dir, "log.dat", framed::room_log,
                                             [](tosk_protocol::ByteView) { return true; });
    ASSERT_TRUE(opened);
    for (const auto& e : events) ASSERT_TRUE(opened->log.append(e));
  };

  auto loaded = RoomStore::load_archived(root, room);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  // Compared as text, "99" sorts after "100"; load_archived must compare the suffixes as numbers.
  archive_with(hex + "-99", 0);
  archive_with(hex + "-100", 1);
  // Not archive folders of the room: nothing after the dash, not a number,
  // past 64 bits, another room, a bare sign.
  archive_with(hex + "-", 5);
  archive_with(hex + "-1000x", 5);
  archive_with(hex + "-99999999999999999999", 5);
  archive_with(tosk_test::room_key(0x01).to_hex() + "-5000", 5);
  archive_with(hex + "-+", 5);
  // A plain file with a valid, larger suffix is ignored because it is not a folder.
  write_file(root / "archive" / (hex + "-9000"), tosk_protocol::as_bytes("a plain file"));

  loaded = RoomStore::load_archived(root, room);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->store.dag().size(), 2u);
  EXPECT_EQ((*loaded)->store.dir(), root / "archive" / (hex + "-100"));

  // A sign followed by digits reads as 101, which beats 100, while a bare sign was refused above.
  archive_with(hex + "-+101", 2);
  loaded = RoomStore::load_archived(root, room);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->store.dag().size(), 3u);
}

TEST(RoomMeta, ReadRefusesSpecialAndOversizedFilesNamingThem) {
  TempDir tmp;
  const auto room = tosk_test::room_key(0x31);
  const Bytes good = tosk_protocol::encode(meta_for(room));
  struct Case {
    const char* name;
    std::function<void(const fs::path& meta)> make;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, "not a regular file"},
      {"valid meta padded past the cap",
       [&](const fs::path& m) {
         Bytes padded = good;
         // Padding after a valid encoding still counts toward the 4096-byte cap, so size is
         // checked before decoding.
         padded.resize(5000, 0);
         write_file(m, padded);
       },
       "meta file of 5000 bytes, above the limit of 4096"},
      {"sparse 64 GiB",
       [](const fs::path& m) {
         write_file(m, Bytes{});
         // 64 << 30 is 68719476736 bytes. The file is sparse, so it takes almost no disk, and the
         // error shows the size was checked without reading it.
         fs::resize_file(m, std::uint64_t{64} << 30);
       },
       "meta file of 68719476736 bytes, above the limit of 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    c.make(dir / "meta.dat");
    auto meta = read_meta(dir);
    ASSERT_FALSE(meta);
    // Each error message begins with the meta path followed by a colon.
    EXPECT_NE(meta.error().message().find((dir / "meta.dat").string() + ": " + c.error), std::string::npos)
        << meta.error().message();
  }
}

TEST(RoomMeta, EncodingIsFieldsInOrder) {
  RoomMeta m{tosk_test::room_key(0x10), "ab", 300, true};
  // Key, text length and bytes, varint 300, flag.
  const Bytes expected = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                          0x10, 0x10, 0x10, 0x10, 0x10, 0x02, 'a', 'b', 0xac, 0x02, 0x01};
  EXPECT_EQ(tosk_protocol::encode(m), expected);
  // Trailing bytes are ignored when read back.
  TempDir tmp;
  Bytes with_tail = expected;
  with_tail.push_back(0xff);
  write_file(tmp.path() / "meta.dat", with_tail);
  EXPECT_EQ(read_meta(tmp.path()).value(), m);
  // A folder with no meta file reads as no meta rather than as an error.
  EXPECT_EQ(read_meta(tmp.path() / "nothing").value(), std::nullopt);
}

}  // namespace
}  // namespace tosk_mesh::log
