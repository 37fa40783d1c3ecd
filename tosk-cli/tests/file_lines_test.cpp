// Transfer and arrival lines of a bare `tosk recv`.
#include "tosk_cli/render/file_lines.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "tosk_platform/arrival.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_view/testing/golden.h"

namespace tosk_cli::files {
namespace {

using tosk_protocol::wire::payloads::TransferDirection;
using tosk_protocol::wire::payloads::TransferSummary;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

using tosk_view::testing::joined;

// Builds a summary with a fixed 16-character id and peer. Only state, counts and direction vary
// between cases.
TransferSummary transfer(std::string state, std::uint64_t done, std::uint64_t size,
                         TransferDirection dir = TransferDirection::Receiving) {
  return {.transfer_id = "0123456789abcdef", .direction = dir, .peer = "bob", .name = "a.bin",
          .size_bytes = size, .done_bytes = done, .state = std::move(state)};
}

// The joined output of each call, separated by "--", is compared with the stored golden file. It
// includes a size of 0 and done_bytes far above size.
TEST(RecvListLines, Golden) {
  const std::vector<TransferSummary> all = {
      transfer("pending", 0, 10),
      transfer("receiving", 99, 100),
      transfer("receiving", 100, 100),
      transfer("sending", 0, 0, TransferDirection::Sending),
      transfer("sending", UINT64_MAX, 10, TransferDirection::Sending),
      transfer("failed", 0, 200000, TransferDirection::Sending),
  };
  // With nothing moving, the note says whether files on disk follow.
  std::string got = joined(recv_list_lines({}, {})) + "--\n" +
                    joined(recv_list_lines({}, {"\nreceived over the relay, in /d:", "  r1  (3 bytes)"})) + "--\n" +
                    joined(recv_list_lines(all, {"\nmore", "  x"})) +
                    "--\n" + joined(recv_list_lines(std::vector{all[1]}, {})) + "--\n" +
                    joined(recv_list_lines(std::vector{all.back()}, {}));
  tosk_view::testing::expect_golden("recv_list_lines.golden", got);
}

// The bar has ten cells, and 99/100 fills nine of them. With size 0 the bar is empty at 0%. Above
// 100% the bar is full but the percent is shown unclamped, as 300%.
TEST(RecvListLines, BarAtTheEdges) {
  const auto line = [](std::uint64_t done, std::uint64_t size) {
    return recv_list_lines(std::vector{transfer("receiving", done, size)}, {}).back();
  };
  EXPECT_TRUE(line(99, 100).ends_with("[========= ] 99%"));
  EXPECT_TRUE(line(100, 100).ends_with("[==========] 100%"));
  EXPECT_TRUE(line(5, 0).ends_with("[          ] 0%"));
  EXPECT_TRUE(line(300, 100).ends_with("[==========] 300%"));
}

TEST(RecvListLines, OutsideNamesAreEscaped) {
  auto t = transfer("pending", 0, 1);
  t.name = "photo\u202egpj.exe";
  EXPECT_EQ(recv_list_lines(std::vector{t}, {})[1],
            R"(  [01234567] bob → photo\u202egpj.exe (1 bytes)   tosk recv accept 0123456789abcdef)");
}

// Sets both the access and modification times to `mtime` so that newest-first ordering in
// sealed_arrivals is predictable. `size` controls the byte count shown.
void touch(const fs::path& p, std::time_t mtime, std::size_t size = 3) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// There are 11 regular files, f00..f10, with rising mtimes and sizes, plus a directory and a
// symlink, which are never listed. Only the ten newest are shown, followed by an "... and N more"
// line; once f00 is removed, that line goes away.
TEST(SealedArrivals, NewestTenAndTheRest) {
  tosk_protocol::testing::TempDir dir;
  for (int i = 0; i < 11; ++i) touch(dir.path() / fmt::format("f{:02}", i), 1'700'000'000 + i, i);
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "f10", dir.path() / "zlink");
  const auto lines = sealed_arrivals(dir.path());
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "\nfiles in " + dir.path().string() + ":");
  EXPECT_EQ(lines[1], "  f10  (10 bytes)");
  EXPECT_EQ(lines[10], "  f01  (1 bytes)");
  EXPECT_EQ(lines[11], "  ... and 1 more");
  for (const auto& l : lines) EXPECT_EQ(l.find("zlink"), std::string::npos);

  fs::remove(dir.path() / "f00");
  const auto ten = sealed_arrivals(dir.path());
  EXPECT_EQ(ten.size(), 11u);
  EXPECT_EQ(ten.back(), "  f01  (1 bytes)");
}

// Each file under how the daemon recorded it came; one without the record
// (copied in by hand, or from an older daemon) under a neutral heading,
// never under "received over the relay".
TEST(SealedArrivals, EachUnderHowItCame) {
  tosk_protocol::testing::TempDir dir;
  using tosk_platform::arrival::Arrival;
  // The files are created interleaved, yet the expected output groups them as tunnel, relay, then
  // unmarked. Within each group the newest comes first.
  const std::pair<const char*, std::optional<Arrival>> files[] = {
      {"t1", Arrival::tunnel}, {"r1", Arrival::relay}, {"n1", std::nullopt},
      {"t2", Arrival::tunnel}, {"r2", Arrival::relay},
  };
  int at = 0;
  for (const auto& [name, how] : files) {
    touch(dir.path() / name, 1'700'000'000 + at++);
    // Only marked files get an arrival record. n1 is left without one, so it falls under the
    // neutral "files in" heading.
    if (how) ASSERT_TRUE(tosk_platform::arrival::mark(dir.path() / name, *how));
  }
  const std::string d = dir.path().string();
  EXPECT_EQ(sealed_arrivals(dir.path()), (std::vector<std::string>{
                                            "\nreceived over a direct tunnel, in " + d + ":",
                                            "  t2  (3 bytes)",
                                            "  t1  (3 bytes)",
                                            "\nreceived over the relay, in " + d + ":",
                                            "  r2  (3 bytes)",
                                            "  r1  (3 bytes)",
                                            "\nfiles in " + d + ":",
                                            "  n1  (3 bytes)",
                                        }));
}

// An empty directory, a missing one and one holding only a symlink all give no lines.
TEST(SealedArrivals, NothingToShow) {
  tosk_protocol::testing::TempDir dir;
  EXPECT_TRUE(sealed_arrivals(dir.path()).empty());
  EXPECT_TRUE(sealed_arrivals(dir.path() / "missing").empty());
  fs::create_symlink("/etc/hostname", dir.path() / "link");
  EXPECT_TRUE(sealed_arrivals(dir.path()).empty());
  // No transfers and no arrivals: exactly the three fixed lines.
  EXPECT_EQ(recv_list_lines({}, sealed_arrivals(dir.path())).size(), 3u);
}

// The ESC and BEL bytes in the name are printed as \x escapes, so listing the directory cannot
// send a terminal control sequence.
TEST(SealedArrivals, HostileFileNameIsEscaped) {
  tosk_protocol::testing::TempDir dir;
  touch(dir.path() / "a\x1b]0;x\x07", 1);
  const auto lines = sealed_arrivals(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"(  a\x1b]0;x\x07  (3 bytes))");
}

}  // namespace
}  // namespace tosk_cli::files
