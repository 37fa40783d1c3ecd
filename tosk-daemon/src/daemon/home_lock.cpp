#include "tosk_daemon/daemon/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"

namespace tosk_daemon {

namespace storage = tosk_config::storage;
using tosk_protocol::Error;

tosk_protocol::Result<HomeLock> HomeLock::take(const tosk_config::Env& env) {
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
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(Error(
          "internal", fmt::format("another tosk daemon is already using {} (use `tosk shutdown` to stop it first)",
                                  home.string())));
    }
    return std::unexpected(storage::os_error(err).context("lock home folder"));
  }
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
