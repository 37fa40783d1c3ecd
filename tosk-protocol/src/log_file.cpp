#include "tosk_protocol/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tosk_protocol::log {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<LogFile> LogFile::watch(std::filesystem::path path, std::uint64_t max_bytes, int fd, int also) {
  struct stat written {};
  struct stat named {};
  if (::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &named) != 0 || !same_file(written, named)) return std::nullopt;
  struct stat other {};
  if (also >= 0 && (::fstat(also, &other) != 0 || !same_file(written, other))) also = -1;
  return LogFile(std::move(path), max_bytes, fd, also, written.st_dev, written.st_ino);
}

std::optional<std::string> LogFile::before_write(std::size_t line_bytes) {
  struct stat now {};
  if (::fstat(fd_, &now) != 0) return errno_text("stat the log", errno);
  const auto size = static_cast<std::uint64_t>(now.st_size);
  if (size == 0 || size + line_bytes <= max_bytes_) return std::nullopt;
  return turn_over();
}

std::optional<std::string> LogFile::turn_over() {
  // Moved or removed by hand: whatever is at the path now is not this file,
  // and is left where it is; a new file takes its place.
  struct stat named {};
  const bool ours = ::stat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_;
  if (ours) {
    std::filesystem::path older = path_;
    older += ".1";
    if (::rename(path_.c_str(), older.c_str()) != 0) return errno_text("rename the log", errno);
  }
  // The cache folder is the user's own (0700): the file is the user's too,
  // 0600 like every per-user file, and never reached through a link.
  const int fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fresh < 0) return errno_text("open a new log", errno);
  struct stat made {};
  std::optional<std::string> failed;
  if (::fstat(fresh, &made) != 0) {
    failed = errno_text("stat the new log", errno);
  } else if (!S_ISREG(made.st_mode)) {
    failed = "the new log is not a regular file";
  } else if ((made.st_mode & 07777) != 0600 && ::fchmod(fresh, 0600) != 0) {
    failed = errno_text("narrow the new log to 0600", errno);
  } else if (::dup2(fresh, fd_) < 0 || (also_ >= 0 && ::dup2(fresh, also_) < 0)) {
    failed = errno_text("write to the new log", errno);
  }
  ::close(fresh);
  if (failed) return failed;
  dev_ = made.st_dev;
  ino_ = made.st_ino;
  return std::nullopt;
}

}  // namespace tosk_protocol::log
