#include "tosk_daemon/files/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tosk_daemon::new_file {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string numbered(std::string_view name, std::uint32_t n) {
  const fs::path p{std::string(name)};
  const std::string ext = p.extension().string();
  return fmt::format("{} ({}){}", p.stem().string(), n, ext);
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<Fd, std::error_code> create_exclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

// Whether anything (a file, a folder, a symlink even dangling) has the name.
std::expected<bool, std::error_code> name_taken(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

// A free number for `name`: doubling finds a free one past the taken, then
// halving the boundary between the last taken and the first free, so the
// probes grow with the logarithm of the count taken, not with the count (a
// relay can send thousands of files named alike). With 1..n taken and no
// gaps that is n + 1.
std::expected<std::uint64_t, std::error_code> free_number(const fs::path& dir, std::string_view name) {
  constexpr std::uint64_t last = std::numeric_limits<std::uint32_t>::max() - 1;
  const auto taken = [&](std::uint64_t n) { return name_taken(dir / numbered(name, static_cast<std::uint32_t>(n))); };
  std::uint64_t lo = 0;  // taken, or none
  std::uint64_t hi = 1;
  for (;;) {
    auto t = taken(hi);
    if (!t) return std::unexpected(t.error());
    if (!*t) break;
    if (hi == last) return std::unexpected(std::make_error_code(std::errc::file_exists));
    lo = hi;
    hi = std::min(hi * 2, last);
  }
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto t = taken(mid);
    if (!t) return std::unexpected(t.error());
    (*t ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

std::expected<Created, std::error_code> create_free(const fs::path& dir, std::string_view name) {
  auto first = create_exclusive(dir / std::string(name));
  if (first) return Created{std::move(*first), dir / std::string(name)};
  if (first.error() != std::errc::file_exists) return std::unexpected(first.error());
  // A name found free can be taken before it is created: the exclusive
  // create decides, and a lost race searches again.
  constexpr int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    auto n = free_number(dir, name);
    if (!n) return std::unexpected(n.error());
    fs::path candidate = dir / numbered(name, static_cast<std::uint32_t>(*n));
    auto fd = create_exclusive(candidate);
    if (fd) return Created{std::move(*fd), std::move(candidate)};
    if (fd.error() != std::errc::file_exists) return std::unexpected(fd.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<fs::path, std::error_code> write_free(const fs::path& dir, std::string_view name,
                                                    tosk_protocol::ByteView bytes) {
  auto created = create_free(dir, name);
  if (!created) return std::unexpected(created.error());
  std::size_t off = 0;
  std::error_code ec;
  while (off < bytes.size()) {
    const ssize_t n = ::write(created->fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!ec && ::fsync(created->fd.get()) != 0) ec = last_error();
  if (!ec && ::close(created->fd.release()) != 0) ec = last_error();
  if (ec) {
    // Only ever the file this call created: it is ours to remove.
    std::error_code ignored;
    fs::remove(created->path, ignored);
    return std::unexpected(ec);
  }
  return std::move(created->path);
}

std::error_code make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace tosk_daemon::new_file
