#include "tosk_mesh/framed/frame_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tosk_mesh/framed/reader.h"

namespace tosk_mesh::framed {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_protocol::Status;

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error("io", fmt::format("{} {}: {}", step, path.string(),
                                 std::error_code(err, std::generic_category()).message()));
}

// mkdir -p with 0700 for every folder it makes; existing ones keep their mode.
Status make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(io_error("create folder", prefix, errno));
  }
  return {};
}

Result<Bytes> read_whole(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error("stat", path, errno));
  // One spare byte lets the final read see the end without growing the buffer.
  Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);  // the file grew since fstat
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Writes all of `bytes` at `offset`, continuing after partial writes and
// interruptions.
Status write_all_at(int fd, ByteView bytes, std::uint64_t offset, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", path, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status cut_to(int fd, std::uint64_t length, const std::filesystem::path& path) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(io_error("truncate", path, errno));
  }
  return {};
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<Opened> FrameLog::open_raw(const std::filesystem::path& dir,
                                            std::string_view file_name, const LogKind& kind,
                                            const Accept& accept) {
  if (auto made = make_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  std::filesystem::path path = dir / file_name;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error("open", path, errno));
  FdGuard fd(raw);

  auto content = read_whole(fd.get(), path);
  if (!content) return std::unexpected(std::move(content.error()));

  if (content->empty()) {
    if (auto w = write_all_at(fd.get(), kind.magic, 0, path); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return Opened{FrameLog(fd.release(), std::move(path), kind.record_limit, magic_size), 0};
  }
  if (!check_header(*content, kind.magic)) {
    return std::unexpected(Error("invalid_data", "frame log header mismatch")
                               .context(fmt::format("open {}", path.string())));
  }

  std::size_t valid_end = magic_size;
  FrameReader reader(*content, kind.record_limit);
  while (auto frame = reader.next()) {
    if (!accept(frame->record)) break;
    valid_end = frame->end;
  }
  const std::uint64_t truncated = content->size() - valid_end;
  if (truncated > 0) {
    if (auto cut = cut_to(fd.get(), valid_end, path); !cut) {
      return std::unexpected(std::move(cut.error()));
    }
  }
  return Opened{FrameLog(fd.release(), std::move(path), kind.record_limit, valid_end), truncated};
}

Status FrameLog::append_bytes(ByteView record) {
  Bytes frame(length_size);
  frame.insert(frame.end(), record.begin(), record.end());
  return write_frame(std::move(frame));
}

Status FrameLog::write_frame(Bytes frame) {
  const std::size_t len = frame.size() - length_size;
  if (len == 0 || len > limit_) {
    return std::unexpected(
        Error("invalid_data", fmt::format("record of {} bytes outside the log's limit of 1 to {}",
                                          len, limit_)));
  }
  if (fd_ < 0) return std::unexpected(Error("io", "frame log is closed"));
  if (tail_dirty_) {
    if (auto cut = cut_to(fd_, end_, path_); !cut) return cut;
    tail_dirty_ = false;
  }
  for (std::size_t i = 0; i < length_size; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
  if (auto w = write_all_at(fd_, frame, end_, path_); !w) {
    // Part of the frame may be on disk; cut it now or before the next append.
    tail_dirty_ = !cut_to(fd_, end_, path_).has_value();
    return w;
  }
  end_ += frame.size();
  return {};
}

FrameLog& FrameLog::operator=(FrameLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    limit_ = other.limit_;
    end_ = other.end_;
    tail_dirty_ = other.tail_dirty_;
  }
  return *this;
}

FrameLog::~FrameLog() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tosk_mesh::framed
