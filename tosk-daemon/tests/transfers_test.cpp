// Transfer records: the .meta encoding and the reload of unfinished incoming
// transfers from the cache folder at start-up.
#include "tosk_daemon/state/transfers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/hex.h"

namespace tosk_daemon::state::transfers {
namespace {

using tosk_config::testing::LogCapture;
using tosk_protocol::Bytes;

// 64 hex digits, the length a valid key and digest must have in the cases below.
const std::string key_hex(64, 'a');
const std::string hash_hex(64, 'b');
// 32 lower-case hex digits, which `hex::decode<16>` turns into a 16-byte transfer id.
const std::string id_hex = "00112233445566778899aabbccddeeff";

TEST(TransferMeta, EncodesFieldsInOrder) {
  const TransferMeta m{"bob", "a.txt", 300, "ab", 5, "/d", "cd"};
  // Each string is a length byte followed by its bytes. 300 becomes 0xac 0x02 as a base-128
  // varint: the low seven bits 0x2c with the continuation bit give 0xac, and 300 >> 7 gives 2. The
  // fifth field, 5, fits in one byte.
  const Bytes expected = {3,   'b', 'o', 'b', 5, 'a', '.', 't', 'x', 't', 0xac, 0x02,
                          2,   'a', 'b', 5,   2, '/', 'd', 2,   'c', 'd'};
  EXPECT_EQ(tosk_protocol::encode(m), expected);
  Bytes extra = expected;
  extra.push_back(0xff);
  EXPECT_EQ(tosk_protocol::decode<TransferMeta>(extra), m) << "trailing bytes are ignored";
  // Every strict prefix must fail, including the empty one at cut 0.
  for (std::size_t cut = 0; cut < expected.size(); ++cut) {
    EXPECT_FALSE(tosk_protocol::decode<TransferMeta>(Bytes(expected.begin(), expected.begin() + cut)))
        << "cut at " << cut;
  }
  Bytes bad_utf8 = expected;
  // Byte 1 is the first letter of "bob", and 0xff never occurs in valid UTF-8.
  bad_utf8[1] = 0xff;
  EXPECT_FALSE(tosk_protocol::decode<TransferMeta>(bad_utf8));
}

TEST(TransferEntry, StateTexts) {
  EXPECT_EQ(TransferEntry{TransferEntry::Pending{}}.state_text(), "pending");
  EXPECT_EQ(TransferEntry{TransferEntry::Receiving{}}.state_text(), "receiving");
  EXPECT_EQ(TransferEntry{TransferEntry::Sending{}}.state_text(), "sending");
}

// A missing cache, a cache with no "transfers" folder and a path that does not exist all leave the
// map untouched without failing.
TEST(TransferReload, NoCacheOrNoTransfersFolder) {
  TransferMap map;
  reload_transfers(std::nullopt, map);
  EXPECT_EQ(map.size(), 0u);
  tosk_protocol::testing::TempDir tmp;
  reload_transfers(tmp.path(), map);
  reload_transfers(tmp.path() / "missing", map);
  EXPECT_EQ(map.size(), 0u);
}

// `exists` points `dest_dir` at the created downloads folder, `missing` at a folder never created,
// and `empty` leaves the record's empty `dest_dir`.
enum class Dest { exists, missing, empty };

// The rows below fill these fields positionally, so their order is the order of the table's
// columns.
struct Case {
  const char* name;
  std::string file_name;  // of the record, inside "transfers"
  TransferMeta meta;
  Dest dest = Dest::exists;
  std::optional<std::size_t> part;  // size of the .part; none: no file
  Bytes trailer = {};               // bytes after the record
  bool cut = false;                 // record truncated by one byte
  // Expected:
  bool entry = false;
  // `meta_kept` and `part_kept` say whether the record and its .part still exist after the reload.
  bool meta_kept = true;
  bool part_kept = true;
  bool logged = false;  // the fully-received note
};

// Builds a record with placeholder 0 and "" fields; the test loop sets `dest_dir` from `Dest`.
TransferMeta meta(std::string name, std::uint64_t size, std::string key = key_hex, std::string hash = hash_hex) {
  return TransferMeta{"bob", std::move(name), size, std::move(key), 0, "", std::move(hash)};
}

TEST(TransferReload, Cases) {
  // Rejected records stay on disk untouched. A record whose destination is unusable has both its
  // files removed. When the .part reaches the declared size, for example 100 of 100 or 150 of 100,
  // only the .meta is removed and the .part is kept and logged.
  const Case cases[] = {
      {"unfinished", id_hex + ".meta", meta("a.txt", 100), Dest::exists, 40, {}, false, true, true, true, false},
      {"no part yet", id_hex + ".meta", meta("a.txt", 100), Dest::exists, std::nullopt, {}, false, true, true, false,
       false},
      {"upper-case id", "00112233445566778899AABBCCDDEEFF.meta", meta("a.txt", 100), Dest::exists, 1, {}, false,
       true, true, true, false},
      {"extra bytes after the record", id_hex + ".meta", meta("a.txt", 100), Dest::exists, 1, {9, 9, 9}, false,
       true, true, true, false},
      {"stem not 32 hex", "abc.meta", meta("a.txt", 100), Dest::exists, 1, {}, false, false, true, true, false},
      {"extension in capitals", id_hex + ".META", meta("a.txt", 100), Dest::exists, 1, {}, false, false, true, true,
       false},
      {"other extension", id_hex + ".part2", meta("a.txt", 100), Dest::exists, 1, {}, false, false, true, true,
       false},
      {"key of 63 hex digits", id_hex + ".meta", meta("a.txt", 100, std::string(63, 'a')), Dest::exists, 1, {},
       false, false, true, true, false},
      {"key not hex", id_hex + ".meta", meta("a.txt", 100, std::string(64, 'g')), Dest::exists, 1, {}, false, false,
       true, true, false},
      // The digest decides whether the finished file is sound: a record
      // without it could never be checked.
      {"digest missing", id_hex + ".meta", meta("a.txt", 100, key_hex, ""), Dest::exists, 1, {}, false, false, true,
       true, false},
      {"digest in capitals", id_hex + ".meta", meta("a.txt", 100, key_hex, std::string(64, 'B')), Dest::exists, 1,
       {}, false, false, true, true, false},
      {"truncated record", id_hex + ".meta", meta("a.txt", 100), Dest::exists, 1, {}, true, false, true, true, false},
      {"name ..", id_hex + ".meta", meta("..", 100), Dest::exists, 1, {}, false, false, true, true, false},
      {"name with a control character", id_hex + ".meta", meta("a\x01.txt", 100), Dest::exists, 1, {}, false, false,
       true, true, false},
      {"destination folder gone", id_hex + ".meta", meta("a.txt", 100), Dest::missing, 40, {}, false, false, false,
       false, false},
      {"no destination folder", id_hex + ".meta", meta("a.txt", 100), Dest::empty, 40, {}, false, false, false, false,
       false},
      // Fully received: nothing checked it, so the data stays where it is.
      {"fully received", id_hex + ".meta", meta("a.txt", 100), Dest::exists, 100, {}, false, false, false, true,
       true},
      {"more than declared", id_hex + ".meta", meta("a.txt", 100), Dest::exists, 150, {}, false, false, false, true,
       true},
      {"fully received, destination gone", id_hex + ".meta", meta("a.txt", 100), Dest::missing, 100, {}, false,
       false, false, true, true},
  };
  // Each case gets its own temporary folder, so no file carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tosk_protocol::testing::TempDir tmp;
    const auto cache = tmp.path() / "cache";
    const auto dir = cache / "transfers";
    const auto downloads = tmp.path() / "downloads";
    std::filesystem::create_directories(downloads);

    TransferMeta m = c.meta;
    if (c.dest == Dest::exists) m.dest_dir = downloads.string();
    if (c.dest == Dest::missing) m.dest_dir = (tmp.path() / "gone").string();
    Bytes bytes = tosk_protocol::encode(m);
    // The byte is dropped before the trailer is appended, so the record itself is cut while any
    // trailer follows it intact.
    if (c.cut) bytes.pop_back();
    bytes.insert(bytes.end(), c.trailer.begin(), c.trailer.end());
    const auto meta_file = dir / c.file_name;
    tosk_protocol::testing::write_file(meta_file, bytes);
    // The .part is named after the record file's stem, so "abc.meta" pairs with "abc.part" and the
    // upper-case name with an upper-case .part.
    const auto stem = std::filesystem::path(c.file_name).stem().string();
    const auto part_file = dir / (stem + ".part");
    if (c.part) tosk_protocol::testing::write_file(part_file, Bytes(*c.part, 0x5a));

    TransferMap map;
    // This entry under a default id must survive the reload, which is why the expected size is 1
    // or 2.
    map.insert(TransferId{}, TransferEntry{TransferEntry::Pending{}});  // unrelated entries stay
    LogCapture logs;
    reload_transfers(cache, map);

    EXPECT_EQ(map.size(), c.entry ? 2u : 1u);
    EXPECT_EQ(std::filesystem::exists(meta_file), c.meta_kept);
    // `part_kept` only applies to cases that wrote a .part.
    EXPECT_EQ(std::filesystem::exists(part_file), c.part_kept && c.part.has_value());
    EXPECT_EQ(logs.count("a fully received file was left in the cache folder"), c.logged ? 1u : 0u);
    if (c.logged) {
      // The note names the kept .part path exactly once.
      EXPECT_EQ(logs.count(part_file.string()), 1u);
    }
    if (!c.entry) continue;

    // Hex decoding accepts upper case, so the upper-case stem yields the same id the reload
    // stored.
    const auto id = tosk_protocol::hex::decode<16>(stem);
    ASSERT_TRUE(id);
    auto got = map.get(*id);
    ASSERT_TRUE(got);
    const auto* r = std::get_if<TransferEntry::Receiving>(&got->value);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->peer, "bob");
    EXPECT_EQ(r->name, c.meta.name);
    EXPECT_EQ(r->part_path, part_file);
    EXPECT_EQ(r->meta_path, meta_file);
    // The destination is the record's folder joined with its name.
    EXPECT_EQ(r->dest, downloads / c.meta.name);
    EXPECT_EQ(r->size_bytes, 100u);
    EXPECT_EQ(r->peer_key.to_hex(), key_hex);
    // With 40 bytes in the .part this is 40, and with no .part it is 0.
    EXPECT_EQ(r->done_bytes, c.part.value_or(0)) << "counted from the .part, not the record";
    EXPECT_EQ(tosk_protocol::hex::encode(r->hash), hash_hex);
  }
}

// The offered name is reduced to its last component before it names a file.
TEST(TransferReload, NameIsReducedToASafeFileName) {
  tosk_protocol::testing::TempDir tmp;
  const auto cache = tmp.path() / "cache";
  const auto downloads = tmp.path() / "downloads";
  std::filesystem::create_directories(downloads);
  // Only the last path component, "passwd", may be used.
  TransferMeta m{"bob", "../../etc/passwd", 10, key_hex, 3, downloads.string(), hash_hex};
  // `meta_path` places the record exactly where the reload looks for it.
  tosk_protocol::testing::write_file(meta_path(cache, *tosk_protocol::hex::decode<16>(id_hex)), tosk_protocol::encode(m));
  TransferMap map;
  reload_transfers(cache, map);
  auto got = map.get(*tosk_protocol::hex::decode<16>(id_hex));
  ASSERT_TRUE(got);
  const auto& r = std::get<TransferEntry::Receiving>(got->value);
  EXPECT_EQ(r.name, "passwd");
  EXPECT_EQ(r.dest, downloads / "passwd");
  // No .part is written, so `done_bytes` is 0 whatever the record carries.
  EXPECT_EQ(r.done_bytes, 0u);
}

TEST(TransferPaths, NamedByLowerCaseHexId) {
  // The upper-case input decodes to the same bytes as `id_hex`, yet the paths come out in lower
  // case under "transfers".
  const auto id = *tosk_protocol::hex::decode<16>("00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(part_path("/c", id), std::filesystem::path("/c/transfers/" + id_hex + ".part"));
  EXPECT_EQ(meta_path("/c", id), std::filesystem::path("/c/transfers/" + id_hex + ".meta"));
}

}  // namespace
}  // namespace tosk_daemon::state::transfers
