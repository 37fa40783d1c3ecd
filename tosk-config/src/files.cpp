#include "tosk_config/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <fmt/format.h>
#include <system_error>

#include "tosk_config/paths.h"

namespace tosk_config::storage {

namespace {

using tosk_protocol::Error;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Reports the close error, which on some file systems is a late write error.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::unexpected<Error> fail_os(int err, std::string context) {
  return std::unexpected(os_error(err).context(std::move(context)));
}

}  // namespace

// The folder itself gets 0700 whatever the umask; parents that we create get
// the usual bits.
Status create_home(const Env& env) {
  fs::path dir = tosk_dir(env).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  if (dir.empty()) return {};
  auto make = [&]() -> int {
    if (::mkdir(dir.c_str(), 0700) == 0) return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
    return errno == EEXIST ? 0 : errno;
  };
  int err = make();
  if (err == ENOENT && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()).context("create ~/.tosk directory"));
    err = make();
  }
  if (err != 0) return fail_os(err, "create ~/.tosk directory");
  return {};
}

namespace {

fs::path temp_name(const fs::path& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format(".{}.tmp-{}-{}-{}", target.filename().string(), ::getpid(), n, attempt);
}

Status write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(Error("io", "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void sync_dir(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename is already visible; this only makes it durable.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Error os_error(int err) {
  return Error("io", fmt::format("{} (os error {})", std::generic_category().message(err), err));
}

Result<Temporary> create_temporary(const fs::path& target, unsigned mode) {
  for (unsigned attempt = 0;; ++attempt) {
    fs::path tmp = temp_name(target, attempt);
    // O_EXCL never follows or reuses an existing name, a planted symlink
    // included; the rename below replaces a symlinked target, not its target.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd >= 0) return Temporary{fd, std::move(tmp)};
    if (errno != EEXIST || attempt >= 16) return fail_os(errno, fmt::format("open {}", target.string()));
  }
}

namespace {

// The writer's process id when `name` is ".NAME.tmp-PID-N-A" (digits), as
// `temp_name` makes them; nothing for any other name.
std::optional<long> temporary_writer(std::string_view name) {
  constexpr std::string_view mark = ".tmp-";
  const auto at = name.rfind(mark);
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2) return std::nullopt;
  std::string_view rest = name.substr(at + mark.size());
  long pid = 0;
  for (int part = 0; part < 3; ++part) {
    const auto end = part < 2 ? rest.find('-') : rest.size();
    if (end == std::string_view::npos || end == 0 || end > 19) return std::nullopt;
    const std::string_view digits = rest.substr(0, end);
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      if (part == 0) pid = pid * 10 + (c - '0');
    }
    rest.remove_prefix(part < 2 ? end + 1 : end);
  }
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return pid;
}

// A process that still runs may be mid-write. EPERM means it runs under
// another user; a recycled id merely keeps a stale file until a later start.
bool process_alive(long pid) {
  if (pid == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = temporary_writer(name);
    if (!pid || process_alive(*pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status replace_file(const fs::path& path, ByteView bytes, unsigned mode, ModeRule rule) {
  auto created = create_temporary(path, mode);
  if (!created) return std::unexpected(std::move(created.error()));
  const fs::path tmp = std::move(created->path);
  Fd file(created->fd);
  auto discard = [&] {
    file.close();
    ::unlink(tmp.c_str());
  };

  // The umask may have taken bits away; an exact mode is set either way.
  if (rule == ModeRule::exact && ::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    discard();
    return fail_os(err, fmt::format("open {}", path.string()));
  }
  if (auto w = write_all(file.get(), bytes); !w) {
    discard();
    return std::unexpected(std::move(w.error()).context(fmt::format("write {}", path.string())));
  }
  if (::fsync(file.get()) != 0) {
    const int err = errno;
    discard();
    return fail_os(err, fmt::format("sync {}", path.string()));
  }
  if (const int err = file.close(); err != 0) {
    ::unlink(tmp.c_str());
    return fail_os(err, fmt::format("write {}", path.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail_os(err, fmt::format("rename {}", path.string()));
  }
  sync_dir(path);
  return {};
}

namespace {

// Where a write to `path` lands: the end of its chain of symbolic links, so a
// linked file (dotfile managers do this) is replaced beside its target and
// the link itself stays. A dangling link names the file to create.
Result<fs::path> follow_links(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return fail_os(ec.value(), fmt::format("open {}", path.string()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail_os(ELOOP, fmt::format("open {}", path.string()));
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

std::unexpected<Error> too_large(const fs::path& path, std::uint64_t size, std::uint64_t max_bytes) {
  return std::unexpected(
      Error("io", fmt::format("file of {} bytes, above the limit of {}", size, max_bytes))
          .context(fmt::format("read {}", path.string())));
}

}  // namespace

Status write_file(const fs::path& path, ByteView bytes, const Env& env) {
  if (auto ok = create_home(env); !ok) return ok;
  auto target = follow_links(path);
  if (!target) return std::unexpected(std::move(target.error()));
  return replace_file(*target, bytes, 0600, ModeRule::exact);
}

Result<std::optional<Bytes>> read_file_checked(const fs::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  // Links are followed: the home folder is the user's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return fail_os(errno, fmt::format("read {}", path.string()));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os(errno, fmt::format("read {}", path.string()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error("io", fmt::format("not a regular file ({})", file_type_name(st.st_mode)))
                               .context(fmt::format("read {}", path.string())));
  }
  // Checked before reserving: a sparse file can claim any size at no cost.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return too_large(path, size, max_bytes);
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno, fmt::format("read {}", path.string()));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    // The file may grow while it is read.
    if (out.size() > max_bytes) return too_large(path, out.size(), max_bytes);
  }
  return std::optional<Bytes>(std::move(out));
}

std::optional<Bytes> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto r = read_file_checked(path, max_bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail_os(errno, fmt::format("remove {}", path.string()));
  }
  return {};
}

namespace {

// The `i`th name a file set aside may take: `path` + `suffix`, then "-1", "-2", ...
fs::path aside_name(const fs::path& path, std::string_view suffix, unsigned i) {
  fs::path aside = path;
  aside += i == 0 ? std::string(suffix) : fmt::format("{}-{}", suffix, i);
  return aside;
}

constexpr unsigned aside_names = 1000;

}  // namespace

Result<fs::path> copy_aside(const fs::path& path, ByteView bytes, std::string_view suffix) {
  const std::string context = fmt::format("copy aside {}", path.string());
  for (unsigned i = 0; i < aside_names; ++i) {
    const fs::path aside = aside_name(path, suffix, i);
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return fail_os(errno, context);
      if (auto held = read_file(aside, bytes.size()); held && held->size() == bytes.size() &&
                                                       std::equal(bytes.begin(), bytes.end(), held->begin())) {
        return aside;
      }
      continue;
    }
    Fd file(fd);
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
    if (!written) {
      (void)::unlink(aside.c_str());
      return std::unexpected(std::move(written.error()).context(context));
    }
    sync_dir(aside);
    return aside;
  }
  return std::unexpected(Error("io", "no free name").context(context));
}

Result<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
  for (unsigned i = 0; i < aside_names; ++i) {
    const fs::path aside = aside_name(path, suffix, i);
    // A hard link never replaces an existing name; then the old name goes.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return fail_os(errno, fmt::format("move aside {}", path.string()));
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) {
      return fail_os(errno, fmt::format("move aside {}", path.string()));
    }
    // No hard links here: check for the name, then rename.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail_os(errno, fmt::format("move aside {}", path.string()));
    return aside;
  }
  return std::unexpected(Error("io", "no free name").context(fmt::format("move aside {}", path.string())));
}

}  // namespace tosk_config::storage
