#include "tosk_daemon/daemon/home_holder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fmt/format.h>

#include "tosk_daemon/ipc/listener.h"
#include "tosk_protocol/display.h"

namespace tosk_daemon {

namespace {

constexpr std::string_view pid_key = "pid ";
constexpr std::string_view socket_key = "socket ";

// Cuts the first line (without its '\n') off `text`; none when no '\n' ends it.
std::optional<std::string_view> take_line(std::string_view& text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const auto line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return line;
}

std::optional<pid_t> parse_pid(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long long value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool recordable_socket(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos &&
         path.find('\n') == std::string_view::npos;
}

}  // namespace

std::string encode_home_holder(pid_t pid, std::string_view socket) {
  std::string text = fmt::format("{}{}\n", pid_key, pid);
  // An abstract name cannot go through TOSK_SOCKET, nor a NUL into a file.
  if (socket.empty() || socket.front() == '\0') return text;
  // A relative TOSK_SOCKET means this daemon's working folder, not the
  // reader's.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(socket), ec);
  if (ec || !recordable_socket(absolute.native())) return text;
  return text + fmt::format("{}{}\n", socket_key, absolute.native());
}

std::optional<HomeHolder> parse_home_holder(std::string_view text) {
  if (text.size() > home_holder_max_bytes) return std::nullopt;
  HomeHolder holder;
  const auto pid_line = take_line(text);
  if (!pid_line || !pid_line->starts_with(pid_key)) return std::nullopt;
  holder.pid = parse_pid(pid_line->substr(pid_key.size()));
  if (!holder.pid) return std::nullopt;
  if (text.empty()) return holder;
  const auto socket_line = take_line(text);
  if (!socket_line || !socket_line->starts_with(socket_key) || !text.empty()) return std::nullopt;
  const auto socket = socket_line->substr(socket_key.size());
  if (!recordable_socket(socket)) return std::nullopt;
  holder.socket = std::string(socket);
  return holder;
}

HomeHolder look_at_home_holder(int fd) {
  // One byte past the limit tells a file over it from one at it.
  std::string text(home_holder_max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto holder = parse_home_holder(text);
  // A record whose process is gone is an earlier holder's (one that wrote
  // none holds the home now): it describes nobody. Signal 0 reaches only
  // our own user's processes, as a daemon of this home is.
  if (!holder || ::kill(*holder->pid, 0) != 0) return {};
  if (holder->socket) holder->answers = ipc::daemon_answers(*holder->socket);
  return *holder;
}

std::string home_taken_text(const std::filesystem::path& home, const HomeHolder& holder) {
  std::string text = "another tosk daemon";
  if (holder.pid) text += fmt::format(" (process {})", *holder.pid);
  text += " is already using " + home.string();
  std::string shown;
  if (holder.socket) {
    shown = tosk_protocol::escape_display(*holder.socket);
    text += (holder.answers ? ", listening on " : ", not answering on ") + shown;
  }
  // The command is given only where it works as printed: an escaped path
  // pasted back would name another file.
  if (holder.socket && holder.answers && shown == *holder.socket) {
    text += fmt::format(" (use `TOSK_SOCKET={} tosk shutdown` to stop it first)",
                        tosk_protocol::shell_quote(*holder.socket));
  } else if (holder.pid) {
    text += fmt::format(" (stop process {} first)", *holder.pid);
  } else {
    text += " (stop it first)";
  }
  return text;
}

}  // namespace tosk_daemon
