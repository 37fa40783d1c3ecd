#include "tosk_mcp/serve.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "tosk_mcp/session.h"
#include "tosk_protocol/log.h"

namespace tosk_mcp {

namespace {

namespace log = tosk_protocol::log;
using tosk_protocol::Error;
using tosk_protocol::Status;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

Status serve_fds(const ToskMcp& server, int in_fd, int out_fd) {
  McpSession session(server);
  // The line being gathered; it never holds a line feed, so each byte read
  // is looked at once, however the line is split across reads.
  std::string pending;
  // Set once a line outgrew the cap: the rest of it is skipped unread.
  bool skipping = false;
  char buf[65536];
  bool open = true;
  // Handles one line; false when the client can no longer be written to.
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) return true;
    auto out = session.handle_line(line);
    if (!out) return true;
    // One write per message, so a reader never sees half a line of ours.
    out->push_back('\n');
    return write_all(out_fd, *out);
  };
  auto refuse_long_line = [&] {
    std::string out = oversized_line_answer(max_line_bytes);
    out.push_back('\n');
    return write_all(out_fd, out);
  };
  while (open) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (!session.initialized()) {
        return std::unexpected(Error("mcp_handshake", std::strerror(err)).context("read standard input"));
      }
      log::warn("mcp input failed", {{"error", std::strerror(err)}});
      return {};
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (open && !chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view{} : chunk.substr(nl + 1);
      if (!skipping && pending.size() + part.size() > max_line_bytes) {
        log::warn("mcp request line over the cap refused", {{"limit", max_line_bytes}});
        std::string().swap(pending);
        skipping = true;
        open = refuse_long_line();
      }
      if (!skipping) pending.append(part);
      if (nl == std::string_view::npos) break;
      if (!skipping) open = handle(pending);
      pending.clear();
      skipping = false;
    }
  }
  // A last message without its line feed still counts.
  if (open && !skipping && !pending.empty()) open = handle(pending);
  if (!open) log::debug("mcp client stopped reading");
  if (!session.initialized()) {
    return std::unexpected(Error("mcp_handshake", "the MCP client closed the connection before initializing"));
  }
  return {};
}

Status serve_stdio() {
  const ToskMcp server;
  return serve_fds(server, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tosk_mcp
