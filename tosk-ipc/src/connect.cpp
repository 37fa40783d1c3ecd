#include "tosk_ipc/connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tosk_ipc/path.h"

namespace tosk_ipc {

tosk_protocol::Result<int> connect_unix(const std::string& path) {
  using tosk_protocol::Error;
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(std::move(addr.error()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error("connect_failed", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error("connect_failed", std::strerror(err)));
  }
  return fd;
}

}  // namespace tosk_ipc
