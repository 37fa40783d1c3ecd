/*
 * Reads an identity card's bytes whole, from a file or from standard input, and leaves parsing to
 * the caller.
 */
#include "tosk_cli/card_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tosk_cli::id {

namespace {

// Reads until end of file in 8192-byte chunks and retries reads that a signal interrupted.
tosk_protocol::Result<tosk_protocol::Bytes> read_all(int fd) {
  tosk_protocol::Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tosk_protocol::fail("io", std::strerror(errno));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

tosk_protocol::Result<tosk_protocol::Bytes> read_card_input(const std::optional<std::string>& path) {
  // No path, or "-", means standard input, and an empty stdin is refused. An empty file, by
  // contrast, comes back as empty bytes.
  if (!path || *path == "-") {
    auto bytes = read_all(0);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("read identity card from stdin"));
    if (bytes->empty()) return tosk_protocol::fail("empty_card", "empty identity card on stdin");
    return bytes;
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(tosk_protocol::Error("io", std::strerror(errno)).context("read identity card " + *path));
  auto bytes = read_all(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read identity card " + *path));
  return bytes;
}

}  // namespace tosk_cli::id
