#include "tosk_daemon/ipc/listener.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "listener_impl.h"
#include "tosk_ipc/path.h"

namespace tosk_daemon::ipc {

using tosk_protocol::Error;
using tosk_protocol::Result;

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
const std::string& Listener::path() const { return impl_->file.path; }
const SocketFile& Listener::file() const { return impl_->file; }

namespace {

// Creates the missing folders above the socket, each 0700, so nobody else
// can reach the socket through them. Folders that exist are left as they are.
void make_private_parents(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::vector<std::filesystem::path> missing;
  for (auto p = parent; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

}  // namespace

bool daemon_answers(const std::string& path) {
  auto addr = tosk_ipc::unix_address(path);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) == 0;
  ::close(fd);
  return ok;
}

std::string daemon_running_text(const std::string& path) {
  return fmt::format("another tosk daemon is already running on {} (use `tosk shutdown` to stop it first)", path);
}

Result<Listener> bind(rt::Executor ex, const std::string& path) {
  const bool abstract = !path.empty() && path[0] == '\0';
  struct stat st {};
  if (!abstract && ::lstat(path.c_str(), &st) == 0) {
    // Only a socket is ours to replace: anything else may be the user's data.
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(Error(
          "internal", fmt::format("refusing to replace {}: it is not a socket (move it away or set "
                                  "TOSK_SOCKET to another path)",
                                  path)));
    }
    if (daemon_answers(path)) return std::unexpected(Error("internal", daemon_running_text(path)));
    ::unlink(path.c_str());  // stale: nobody answers
  }
  // Before the address: a path too long for one goes through its folder.
  if (!abstract) make_private_parents(path);
  auto addr = tosk_ipc::unix_address(path);
  if (!addr) return std::unexpected(std::move(addr.error()).context("bind unix socket"));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error("internal", std::strerror(errno)).context("bind unix socket"));
  // The umask is process-wide, so the mode is set right after binding; the
  // peer-uid check on every accept covers that short window.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0 ||
      (!abstract && ::chmod(path.c_str(), 0600) != 0) || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error("internal", std::strerror(e)).context("bind unix socket"));
  }

  SocketFile file{path};
  if (!abstract) {
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(Error("internal", std::strerror(e)).context("bind unix socket"));
    }
    file.dev = bound.st_dev;
    file.ino = bound.st_ino;
  }
  auto impl = std::make_unique<Listener::Impl>(std::move(ex), std::move(file));
  boost::system::error_code ec;
  impl->acceptor.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error("internal", ec.message()).context("bind unix socket"));
  }
  return Listener(std::move(impl));
}

tosk_protocol::Status cleanup_socket(const SocketFile& file) {
  const std::string& path = file.path;
  if (path.empty() || path[0] == '\0') return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Another daemon may have bound the path since ours was removed; its
  // socket is not ours to take. Unix offers no unlink-if-same-inode, so a
  // swap in the instant between the check and the unlink stays possible.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino) return {};
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error("internal", std::strerror(errno)));
  return {};
}

}  // namespace tosk_daemon::ipc
