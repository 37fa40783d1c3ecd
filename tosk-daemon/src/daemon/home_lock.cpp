#include "tosk_daemon/daemon/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon {

namespace storage = tosk_config::storage;
namespace log = tosk_protocol::log;
using tosk_protocol::Error;

namespace {

// In place: the lock belongs to this inode, so a renamed-in copy would be a
// file nobody holds. Emptied first, the file is never the last holder's
// record with this one's bytes over it; a reader that catches it half
// written finds no whole record and waits.
void record_holder(int fd, const std::optional<std::string>& socket) {
  const std::string text = encode_home_holder(::getpid(), socket.value_or(""));
  int err = 0;
  if (::ftruncate(fd, 0) != 0) err = errno;
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (err != 0) log::warn("could not record this daemon in its home's lock file", {{"error", std::strerror(err)}});
}

}  // namespace

tosk_protocol::Result<HomeLock> HomeLock::take(const tosk_config::Env& env, const std::optional<std::string>& socket,
                                               HomeHolder* holder) {
  if (auto made = storage::create_home(env); !made) {
    return std::unexpected(std::move(made.error()).context("lock home folder"));
  }
  const auto home = storage::tosk_dir(env);
  const auto path = home / home_lock_file_name;
  // Close-on-exec: a child the daemon starts must not keep the home claimed
  // after the daemon is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(storage::os_error(errno).context("lock home folder"));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      const HomeHolder seen = look_at_home_holder(fd);
      ::close(fd);
      if (holder != nullptr) *holder = seen;
      return std::unexpected(Error("internal", home_taken_text(home, seen)));
    }
    ::close(fd);
    return std::unexpected(storage::os_error(err).context("lock home folder"));
  }
  record_holder(fd, socket);
  return HomeLock(fd);
}

HomeLock::HomeLock(HomeLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

HomeLock& HomeLock::operator=(HomeLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tosk_daemon
