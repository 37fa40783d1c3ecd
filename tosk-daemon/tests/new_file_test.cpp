// Received files under a name of their own: the name asked for when it is
// free, else a numbered one, never over or through anything already there.
#include "tosk_daemon/files/new_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::new_file {
namespace {

tosk_protocol::Bytes old_bytes() { return {'o', 'l', 'd'}; }

struct Case {
  const char* name;
  std::vector<std::string> files;     // there before, each with "old"
  std::vector<std::string> dangling;  // symlinks to nothing
  std::string created;
};

TEST(NewFile, ANameOfItsOwnNextToWhatIsThere) {
  std::vector<std::string> run_of_300;
  for (int i = 1; i <= 300; ++i) run_of_300.push_back(numbered("r.txt", static_cast<std::uint32_t>(i)));
  run_of_300.push_back("r.txt");
  const Case cases[] = {
      {"free", {}, {}, "r.txt"},
      {"taken", {"r.txt"}, {}, "r (1).txt"},
      {"a run taken", run_of_300, {}, "r (301).txt"},
      {"a dangling link counts", {"r.txt", "r (1).txt"}, {"r (2).txt"}, "r (3).txt"},
      {"no extension", {"notes", "notes (1)"}, {}, "notes (2)"},
  };
  for (const auto& c : cases) {
    tosk_protocol::testing::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "old";
    for (const auto& l : c.dangling) ASSERT_EQ(::symlink("/nonexistent/target", (dir.path() / l).c_str()), 0);
    const std::string asked = c.created.starts_with("notes") ? "notes" : "r.txt";
    auto written = write_free(dir.path(), asked, tosk_protocol::as_bytes(std::string_view("new")));
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    EXPECT_EQ(written->filename().string(), c.created) << c.name;
    for (const auto& f : c.files) {
      EXPECT_EQ(tosk_protocol::testing::read_file(dir.path() / f), old_bytes())
          << c.name << ": " << f;
    }
  }
}

// With gaps the name found may lie past the first gap, never on anything.
TEST(NewFile, GapsAreNeverWrittenOver) {
  tosk_protocol::testing::TempDir dir;
  for (const char* f : {"r.txt", "r (1).txt", "r (2).txt", "r (4).txt", "r (9).txt"}) {
    std::ofstream(dir.path() / f) << "old";
  }
  std::vector<std::string> made;
  for (int i = 0; i < 20; ++i) {
    auto written = write_free(dir.path(), "r.txt", tosk_protocol::as_bytes(std::string_view("new")));
    ASSERT_TRUE(written) << written.error().message();
    made.push_back(written->filename().string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "each its own";
  for (const char* f : {"r.txt", "r (1).txt", "r (2).txt", "r (4).txt", "r (9).txt"}) {
    EXPECT_EQ(tosk_protocol::testing::read_file(dir.path() / f), old_bytes()) << f;
  }
}

}  // namespace
}  // namespace tosk_daemon::new_file
