// The log's own file kept under its bound: turned over before a line would
// pass it, the descriptors that wrote to it moved to the new file, what
// others appended counted, and a file moved away by hand left alone.
#include "tosk_protocol/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_protocol::log {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A descriptor appending to `path` (created), as a spawned daemon's standard
// error does; closed when the test's copy goes.
class Appender {
 public:
  explicit Appender(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void write(const std::string& s) const { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

 private:
  int fd_;
};

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LogFile, TurnsOverBeforeALineWouldPassTheBoundAndMovesBothDescriptors) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "daemon.log";
  const Appender err(log);
  const Appender out(log);
  auto file = LogFile::watch(log, 100, err.fd(), out.fd());
  ASSERT_TRUE(file);

  const std::string line(40, 'a');
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(file->before_write(line.size()), std::nullopt);
    err.write(line);
  }
  // Another process appending to the same file counts towards its size.
  const Appender other(log);
  other.write(std::string(10, 'o'));
  ASSERT_EQ(file->before_write(line.size()), std::nullopt);
  err.write("b");
  out.write("c");

  EXPECT_EQ(text_of(fs::path(log) += ".1"), std::string(80, 'a') + std::string(10, 'o'));
  EXPECT_EQ(text_of(log), "bc");
  EXPECT_EQ(inode_of(err.fd()), inode_of(log));
  EXPECT_EQ(inode_of(out.fd()), inode_of(log));
  const auto mode = fs::status(log).permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);

  // The next turn replaces the older file.
  ASSERT_EQ(file->before_write(200), std::nullopt);
  err.write("d");
  EXPECT_EQ(text_of(fs::path(log) += ".1"), "bc");
  EXPECT_EQ(text_of(log), "d");
}

TEST(LogFile, WatchesOnlyTheFileItsDescriptorWritesTo) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "daemon.log";
  const Appender elsewhere(dir.path() / "other.log");
  Appender(log).write("x");
  EXPECT_FALSE(LogFile::watch(log, 100, elsewhere.fd(), -1));
  EXPECT_FALSE(LogFile::watch(dir.path() / "missing.log", 100, elsewhere.fd(), -1));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(LogFile::watch(log, 100, pipe_fds[1], -1)) << "a pipe is no file to turn over";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Standard output elsewhere stays where it is.
  const Appender err(log);
  auto file = LogFile::watch(log, 4, err.fd(), elsewhere.fd());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->before_write(10), std::nullopt);
  EXPECT_EQ(inode_of(err.fd()), inode_of(log));
  EXPECT_NE(inode_of(elsewhere.fd()), inode_of(log));
}

// A log the user moved away keeps what it holds: a new one takes the path,
// and nothing is renamed over the older file.
TEST(LogFile, AFileMovedAwayIsLeftWhereItIs) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "daemon.log";
  const Appender err(log);
  auto file = LogFile::watch(log, 10, err.fd(), -1);
  ASSERT_TRUE(file);
  err.write("0123456789");
  fs::rename(log, dir.path() / "kept.log");
  {
    std::ofstream planted(log);
    planted << "someone else's";
  }
  ASSERT_EQ(file->before_write(5), std::nullopt);
  err.write("new");
  EXPECT_EQ(text_of(dir.path() / "kept.log"), "0123456789");
  EXPECT_FALSE(fs::exists(fs::path(log) += ".1"));
  EXPECT_EQ(text_of(log), "someone else'snew") << "appended to what is at the path, never truncated";
}

TEST(LogFile, ARefusedTurnIsReportedAndTheOldFileWrittenOn) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "daemon.log";
  const Appender err(log);
  auto file = LogFile::watch(log, 10, err.fd(), -1);
  ASSERT_TRUE(file);
  err.write("0123456789");
  // A folder in the older file's place: the rename cannot replace it.
  fs::create_directories(fs::path(log) += ".1/inside");
  const auto failed = file->before_write(5);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("rename the log"), std::string::npos) << *failed;
  EXPECT_EQ(inode_of(err.fd()), inode_of(log));
}

}  // namespace
}  // namespace tosk_protocol::log
