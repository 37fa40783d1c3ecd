/*
 * Stores a room's meta record as one small file in the room folder. write_meta encodes the meta
 * into a temporary file, writes all of it, syncs and closes it, then renames it over the real
 * name. The name therefore only ever points at a complete file, and on any failure the temporary
 * is removed. read_meta opens without following links or blocking and refuses anything but a
 * regular file of at most 4096 bytes. It treats a missing file or an undecodable body as no meta.
 */
#include "tosk_mesh/room/room_meta.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "room/io_error.h"
#include "tosk_protocol/bytes.h"

namespace tosk_mesh::log {
namespace {

using tosk_protocol::Error;

// A meta is well under a hundred bytes; reading more than this only lets a
// hostile file make us allocate.
constexpr std::size_t meta_read_cap = 4096;

// Owns a descriptor and closes it on scope exit; after close(), which reports the result, the
// destructor does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

}  // namespace

tosk_protocol::Status write_meta(const std::filesystem::path& dir, const RoomMeta& meta) {
  const tosk_protocol::Bytes bytes = tosk_protocol::encode(meta);
  const auto path = dir / meta_file_name;
  const auto tmp = dir / "meta.dat.tmp";
  int raw = -1;
  do {
    // O_NOFOLLOW refuses a symbolic link planted at the temporary name, and O_TRUNC drops any
    // leftover from an earlier failed write.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error("create", tmp, errno));
  Fd fd(raw);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before unlink can overwrite it.
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(io_error("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Data is synced and the close checked before the rename, so the final name never switches to a
  // file whose bytes are not yet on disk.
  if (::fdatasync(fd.get()) != 0 || !fd.close()) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("sync", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("rename", path, err));
  }
  return {};
}

tosk_protocol::Result<std::optional<RoomMeta>> read_meta(const std::filesystem::path& dir) {
  const auto path = dir / meta_file_name;
  int raw = -1;
  do {
    // O_NONBLOCK: a FIFO planted under the name must not hang start-up.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error("open", path, errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(tosk_protocol::Error("io", fmt::format("open {}: not a regular file", path.string())));
  }
  // Checked before allocating, so a larger file is refused without being read.
  if (static_cast<std::uint64_t>(st.st_size) > meta_read_cap) {
    return std::unexpected(tosk_protocol::Error(
        "io", fmt::format("open {}: meta file of {} bytes, above the limit of {}", path.string(),
                          static_cast<std::uint64_t>(st.st_size), meta_read_cap)));
  }
  tosk_protocol::Bytes buf(meta_read_cap);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  auto meta = tosk_protocol::decode<RoomMeta>(buf);
  // An undecodable body reads as absent rather than as an error, the same as a folder without
  // meta.
  if (!meta) return std::nullopt;
  return std::optional<RoomMeta>(std::move(*meta));
}

}  // namespace tosk_mesh::log
