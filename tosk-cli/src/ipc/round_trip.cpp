/*
 * Connects the CLI to the daemon's socket, starting a detached daemon when nothing answers and
 * waiting until it listens. connect_or_spawn tries once, respects TOSK_NO_SPAWN, notes the log's
 * size before spawning and then hands the child to await_socket_ready. await_socket_ready polls
 * the socket until it accepts, the time runs out or the child has exited. When the child exits
 * early, its share of the log is read back and last_error_line picks out the reason. one_shot
 * sends a single request on top of this.
 */
#include "tosk_cli/ipc/round_trip.h"

#include <fmt/format.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tosk_cli/ipc/spawn.h"
#include "tosk_config/env.h"
#include "tosk_ipc/path.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::ipc::spawn {

namespace {

using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_ipc::IpcClient;

constexpr auto ready_poll = std::chrono::milliseconds(100);
// Enough of the log's tail for the daemon's last words.
constexpr std::uintmax_t log_tail_cap = 64 * 1024;

// Turns a waitpid status into words: a normal exit gives its code, a kill gives the signal number,
// and anything else gives just "ended".
std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "ended";
}

// What the daemon wrote to its log since it was started, at most the cap.
std::string log_since(const SpawnedChild& child) {
  std::ifstream in(child.log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which is clamped to 0 so the unsigned arithmetic below cannot wrap.
  const auto end = static_cast<std::uintmax_t>(std::max<std::streamoff>(in.tellg(), 0));
  // If the log shrank below the recorded start, from becomes end and nothing is read. With a start
  // of 0 and 200 KiB written, from moves up to 136 KiB, so only the last 64 KiB are read.
  std::uintmax_t from = std::min(child.log_start, end);
  if (end - from > log_tail_cap) from = end - log_tail_cap;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<std::size_t>(end - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read leaves zeros past the data, so the string is cut to the bytes actually read.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// The daemon this process started has exited: no socket will come, so the
// wait ends now with the daemon's own reason.
std::optional<Error> exited_early(const SpawnedChild& child) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so only a reaped child counts as
  // ended. A pid of 0 or less means there is no child to check.
  if (child.pid <= 0 || ::waitpid(child.pid, &status, WNOHANG) != child.pid) return std::nullopt;
  // The log is the daemon's, but it may quote what a relay sent: escaped.
  std::string reason = tosk_protocol::escape_display(last_error_line(log_since(child)));
  if (reason.empty()) reason = "it left no error in its log";
  return Error("daemon_exited", fmt::format("auto-spawned tosk daemon exited before it was ready ({}): {}; see {}",
                                            how_it_ended(status), reason, daemon_log_shown()));
}

}  // namespace

// Returns the text after "Error: " on the last line that starts with it, or else the last
// non-blank line, with trailing CR and spaces trimmed. "up\nError: bind failed\nbye\n" gives "bind
// failed", and "a\nb \r\n" gives "b".
std::string last_error_line(std::string_view text) {
  std::string_view last_error;
  std::string_view last_line;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    last_line = line;
    // 7 skips the "Error: " prefix.
    if (line.starts_with("Error: ")) last_error = line.substr(7);
  }
  return std::string(last_error.empty() ? last_line : last_error);
}

Result<IpcClient> connect_or_spawn(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto path = tosk_ipc::default_socket_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // The first failure says only that no daemon answered; it is not shown.
  if (auto client = IpcClient::connect_to(*path)) return client;
  const std::string shown = tosk_ipc::display_path(*path);
  if (tosk_config::Env::process().raw("TOSK_NO_SPAWN")) {
    return std::unexpected(
        Error("no_daemon", fmt::format("no tosk daemon running at {} (TOSK_NO_SPAWN set; not auto-spawning)", shown)));
  }
  SpawnedChild child;
  child.log = daemon_log_path();
  std::error_code size_err;
  // A log that does not exist yet counts as size 0, so everything the new daemon writes belongs to
  // it.
  const auto before = fs::file_size(child.log, size_err);
  child.log_start = size_err ? 0 : before;
  auto spawned = spawn_detached_daemon();
  if (!spawned) {
    return std::unexpected(Error("no_daemon", fmt::format("no tosk daemon running at {} and could not auto-spawn one: {}",
                                                          shown, spawned.error().message())));
  }
  child.pid = *spawned;
  std::chrono::steady_clock::duration limit = ready_timeout();
  // A caller's deadline can only shorten the ready timeout. A deadline already past gives zero, so
  // the wait fails at its first time check without trying to connect.
  if (deadline) limit = std::min(limit, std::max(*deadline - std::chrono::steady_clock::now(), decltype(limit)::zero()));
  return await_socket_ready(*path, limit, std::move(child));
}

Result<IpcClient> await_socket_ready(const std::string& path, std::chrono::steady_clock::duration limit,
                                     std::optional<SpawnedChild> child) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Error> last;
  for (;;) {
    // The exit check comes before the time check, so a daemon that crashed reports its own reason
    // even when time is also up.
    if (child) {
      if (auto ended = exited_early(*child)) return std::unexpected(std::move(*ended));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error(
          "daemon_not_ready",
          fmt::format("auto-spawned tosk daemon did not become ready within {}s; check {} for errors. last connect "
                      "error: {}",
                      std::chrono::ceil<std::chrono::seconds>(limit).count(), daemon_log_shown(),
                      last ? last->message() : "(none)")));
    }
    // The sleep comes before each connect because the caller's own attempt has just failed.
    std::this_thread::sleep_for(ready_poll);
    auto client = IpcClient::connect_to(path);
    if (client) return client;
    // Only the latest connect error is kept for the timeout message.
    last = std::move(client.error());
  }
}

// Each call opens a fresh connection, spawning a daemon if needed, and sends exactly one request
// on it.
Result<tosk_protocol::CmdResponse> one_shot(tosk_protocol::cmd::Cmd cmd) {
  auto client = connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()));
  return client->request(std::move(cmd));
}

}  // namespace tosk_cli::ipc::spawn
