/*
 * Tests that `mark` stores an arrival kind on a file that `read` gives back, also after a rename.
 * Foreign attribute values, missing files and symlinks read as unknown, and `mark` refuses a
 * symlink.
 */
#include "tosk_platform/arrival.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>

#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_platform::arrival {
namespace {

namespace fs = std::filesystem;

fs::path file_in(const tosk_protocol::testing::TempDir& dir, const std::string& name) {
  const fs::path p = dir.path() / name;
  // The temporary stream closes at the end of the statement, so the one-byte file exists before
  // the path is returned.
  std::ofstream(p) << "x";
  return p;
}

TEST(Arrival, KeptOnTheFileAndReadBack) {
  tosk_protocol::testing::TempDir dir;
  for (const Arrival how : {Arrival::tunnel, Arrival::relay}) {
    // The same name is reused each round; the rename and removal below clear it before the next
    // round.
    const fs::path p = file_in(dir, "got");
    ASSERT_TRUE(mark(p, how));
    EXPECT_EQ(read(p), how);
    // Renamed in its folder, the record goes along.
    const fs::path moved = dir.path() / "renamed";
    fs::rename(p, moved);
    EXPECT_EQ(read(moved), how);
    fs::remove(moved);
  }
}

TEST(Arrival, WhatIsNotOurRecordReadsAsUnknown) {
  tosk_protocol::testing::TempDir dir;
  const fs::path plain = file_in(dir, "plain");
  EXPECT_EQ(read(plain), std::nullopt);
  EXPECT_EQ(read(dir.path() / "missing"), std::nullopt);
  for (const std::string& value : {std::string("carrier pigeon"), std::string(), std::string(64, 't')}) {
    const fs::path p = file_in(dir, "other");
    // Sets the attribute directly, bypassing `mark`, with values that `read` must reject, an empty
    // one among them.
    ASSERT_EQ(::setxattr(p.c_str(), attribute, value.data(), value.size(), 0), 0);
    EXPECT_EQ(read(p), std::nullopt) << value;
  }
  // A link is never followed, to mark or to read.
  const fs::path target = file_in(dir, "target");
  ASSERT_TRUE(mark(target, Arrival::relay));
  fs::create_symlink(target, dir.path() / "link");
  // `target` carries a record, so an unknown result shows the link was not followed.
  EXPECT_EQ(read(dir.path() / "link"), std::nullopt);
  EXPECT_FALSE(mark(dir.path() / "link", Arrival::tunnel));
  EXPECT_EQ(read(target), Arrival::relay);
}

}  // namespace
}  // namespace tosk_platform::arrival
