#include "tosk_mesh/framed/frame_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>
#include <system_error>

#include "tosk_mesh/framed/reader.h"
#include "tosk_mesh/framed/recovery.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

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

Error too_large(const std::filesystem::path& path, std::uint64_t size, std::uint64_t limit) {
  return Error("io", fmt::format("open {}: log of {} bytes, above the limit of {}", path.string(), size, limit));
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

// Reads the whole file, which fstat showed to be `size` bytes; it may have
// grown since, but never past `limit`.
Result<Bytes> read_whole(int fd, std::uint64_t size, std::uint64_t limit, const std::filesystem::path& path) {
  // One spare byte lets the final read see the end without growing the buffer.
  Bytes out(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {  // the file grew since fstat
      if (got > limit) return std::unexpected(too_large(path, got, limit));
      out.resize(out.size() * 2);
    }
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(too_large(path, got, limit));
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

namespace {

// Keeps `bytes` (everything after the last record read cleanly) in a new
// file beside the log, synced, before the log is cut: what damage took away
// can still be looked at or recovered by hand.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& path, ByteView bytes) {
  const auto secs = tosk_protocol::now_secs();
  for (unsigned i = 0; i < 100; ++i) {
    std::filesystem::path copy = path;
    copy += i == 0 ? fmt::format(".damaged-{}", secs) : fmt::format(".damaged-{}-{}", secs, i);
    int raw = -1;
    do {
      raw = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error("create", copy, errno));
    }
    FdGuard fd(raw);
    auto written = write_all_at(fd.get(), bytes, 0, copy);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(io_error("sync", copy, errno));
    if (!written) {
      ::unlink(copy.c_str());
      return std::unexpected(std::move(written.error()));
    }
    return copy;
  }
  return std::unexpected(Error("io", fmt::format("no free name for a copy of {}", path.string())));
}

// The frames to keep after damage at `damage`, as [begin, end) offsets in
// `file`, each already accepted: whole frames that chain to the end of the
// file; a record among them that is not accepted is damage again.
std::vector<std::pair<std::size_t, std::size_t>> frames_after_damage(ByteView file, std::uint32_t limit,
                                                                     std::size_t damage,
                                                                     const FrameLog::Accept& accept) {
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  const BoundaryIndex boundaries(file, limit);
  while (auto start = boundaries.next_after(damage)) {
    FrameReader after(file, limit, *start);
    damage = file.size();
    while (auto frame = after.next()) {
      const std::size_t begin = frame->end - length_size - frame->record.size();
      if (!accept(frame->record)) {
        damage = begin;
        break;
      }
      kept.emplace_back(begin, frame->end);
    }
    if (damage == file.size()) break;
  }
  return kept;
}

// Opens the log file itself: never through a symbolic link (a planted one
// would send decrypted messages elsewhere), never blocking on a FIFO, and
// only a regular file no larger than the use allows.
Result<int> open_log_file(const std::filesystem::path& path, const LogKind& kind, std::uint64_t& size) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) {
      return std::unexpected(Error("io", fmt::format("open {}: a symbolic link, not a log file", path.string())));
    }
    return std::unexpected(io_error("open", path, errno));
  }
  FdGuard fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error("io", fmt::format("open {}: not a regular file", path.string())));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  if (size > kind.file_limit) return std::unexpected(too_large(path, size, kind.file_limit));
  return fd.release();
}

}  // namespace

Result<Opened> FrameLog::open_raw(const std::filesystem::path& dir,
                                  std::string_view file_name, const LogKind& kind,
                                  const Accept& accept) {
  if (auto made = make_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  std::filesystem::path path = dir / file_name;
  std::uint64_t size = 0;
  auto raw = open_log_file(path, kind, size);
  if (!raw) return std::unexpected(std::move(raw.error()));
  FdGuard fd(*raw);

  auto content = read_whole(fd.get(), size, kind.file_limit, path);
  if (!content) return std::unexpected(std::move(content.error()));

  if (content->empty()) {
    if (auto w = write_all_at(fd.get(), kind.magic, 0, path); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return Opened{FrameLog(fd.release(), std::move(path), kind, magic_size), 0};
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
  if (valid_end == content->size()) {
    return Opened{FrameLog(fd.release(), std::move(path), kind, valid_end), 0};
  }

  const auto kept = frames_after_damage(*content, kind.record_limit, valid_end, accept);

  // The copy is safe on disk before a byte of the log changes; a crash while
  // the kept frames move down leaves a log the next open recovers again.
  const ByteView tail = ByteView(*content).subspan(valid_end);
  auto copy = keep_damaged_copy(path, tail);
  if (!copy) {
    return std::unexpected(std::move(copy.error()).context(fmt::format("keep damaged part of {}", path.string())));
  }
  std::uint64_t end = valid_end;
  for (const auto& [begin, stop] : kept) {
    const ByteView bytes = ByteView(*content).subspan(begin, stop - begin);
    if (auto w = write_all_at(fd.get(), bytes, end, path); !w) return std::unexpected(std::move(w.error()));
    end += bytes.size();
  }
  if (auto cut = cut_to(fd.get(), end, path); !cut) return std::unexpected(std::move(cut.error()));
  const std::uint64_t truncated = content->size() - end;
  tosk_protocol::log::warn("frame log damaged; cut what could not be read and kept a copy of it beside the log",
                           {{"path", path.string()},
                            {"offset", static_cast<std::uint64_t>(valid_end)},
                            {"cut", truncated},
                            {"kept_after_damage", static_cast<std::uint64_t>(kept.size())},
                            {"copy", copy->string()}});
  return Opened{FrameLog(fd.release(), std::move(path), kind, end), truncated, kept.size()};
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
  if (end_ + frame.size() > file_limit_) {
    return std::unexpected(Error("too_large", fmt::format("{} holds {} bytes: a record of {} more would take it "
                                                          "past the {} it is read back with",
                                                          path_.string(), end_, len, file_limit_)));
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
    file_limit_ = other.file_limit_;
    end_ = other.end_;
    tail_dirty_ = other.tail_dirty_;
  }
  return *this;
}

FrameLog::~FrameLog() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tosk_mesh::framed
