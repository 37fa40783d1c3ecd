// The log's own file, when standard error writes to one (a daemon started
// with its output appended to its log), kept under a size: before a line
// would take it past the bound, the file becomes "<name>.1", replacing the
// one before, and a new file at the same path takes over the descriptors
// that wrote to the old one. The size is read from the file, so what other
// processes append to it (a command that started a daemon and says why it
// failed) counts too.
//
// `LogFile` is not thread-safe: the log writer calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tosk_protocol::log {

class LogFile {
 public:
  // Keeps `path` under `max_bytes` when descriptor `fd` writes to that file
  // (the same device and inode). `also` (or -1) is moved along at each turn
  // when it wrote to the same file. None when `fd` writes anywhere else.
  static std::optional<LogFile> watch(std::filesystem::path path, std::uint64_t max_bytes, int fd, int also);

  // Before `line_bytes` are written to the descriptor: turns the file over
  // first when they would take it past the bound. A file emptier than one
  // line is never turned over. On failure, the error's text: nothing was
  // moved or the old file is written on, and the caller stops asking.
  std::optional<std::string> before_write(std::size_t line_bytes);

 private:
  LogFile(std::filesystem::path path, std::uint64_t max_bytes, int fd, int also, dev_t dev, ino_t ino)
      : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd), also_(also), dev_(dev), ino_(ino) {}
  std::optional<std::string> turn_over();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int fd_;
  int also_;  // -1: none
  dev_t dev_;  // the file written to now
  ino_t ino_;
};

// Keeps the file at `path` under `max_bytes` as above when standard error
// writes to it, moving standard output along when it wrote there too.
// Whether standard error was that file. Only the first call that finds it
// has effect; make it before other threads log.
bool keep_file_under(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tosk_protocol::log
