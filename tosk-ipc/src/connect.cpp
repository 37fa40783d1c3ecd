/*
 * Opens a stream connection to a Unix-domain socket and turns a failure into an error whose code
 * carries the system error number, which connect_errno reads back later. Address errors from
 * unix_address pass through unchanged and carry no number.
 */
#include "tosk_ipc/connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "tosk_ipc/path.h"

namespace tosk_ipc {

namespace {

// The error number rides in the code ("connect_failed/111"): the chain
// keeps the system's text for people, the code the number for callers.
constexpr std::string_view connect_code_prefix = "connect_failed/";

tosk_protocol::Error connect_error(int err) {
  return tosk_protocol::Error(std::string(connect_code_prefix) + std::to_string(err), std::strerror(err));
}

}  // namespace

tosk_protocol::Result<int> connect_unix(const std::string& path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(std::move(addr.error()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(connect_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(connect_error(err));
  }
  return fd;
}

std::optional<int> connect_errno(const tosk_protocol::Error& e) {
  std::string_view code = e.code();
  if (!code.starts_with(connect_code_prefix)) return std::nullopt;
  code.remove_prefix(connect_code_prefix.size());
  int err = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), err);
  // A code with a non-numeric or trailing part after the prefix, such as "connect_failed/x", gives
  // nothing.
  if (ec != std::errc{} || end != code.data() + code.size()) return std::nullopt;
  return err;
}

}  // namespace tosk_ipc
