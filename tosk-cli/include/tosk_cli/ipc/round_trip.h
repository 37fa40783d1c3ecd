// The road to the daemon that every daemon verb takes: connect to the local
// socket, and when nothing answers start the daemon in the background and
// wait until it accepts connections; then one request over that fresh
// connection. Blocking; no time limit on a request itself (an approval
// prompt may keep one waiting for two minutes). Nothing here prints.
// Thread-compatible: each call opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tosk_ipc/client.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::ipc::spawn {

// A declared connection to the daemon at the default socket path. A daemon
// that accepts but refuses `hello` still counts as running. When the first
// connect fails: TOSK_NO_SPAWN present (even empty) refuses with "no tosk
// daemon running at {} (TOSK_NO_SPAWN set; not auto-spawning)"; otherwise
// the daemon is spawned and awaited for `ready_timeout()`, or only until
// `deadline` when that comes first. The path error comes back unchanged.
tosk_protocol::Result<tosk_ipc::IpcClient> connect_or_spawn(
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Retries a connect every 100 ms until `limit` has passed since the call
// (checked before each pause, so the last try may start up to 100 ms after
// it). Fails with "auto-spawned tosk daemon did not become ready within
// {}s; check {log} for errors. last connect error: {}", the limit in whole
// seconds (rounded up) and the last error's whole chain or "(none)".
//
// With `child` (the daemon this process just started, and where its log
// stood before), a daemon that exits before it is ready ends the wait at
// once: "auto-spawned tosk daemon exited before it was ready ({how}): {its
// last error line}; see {log}".
struct SpawnedChild {
  pid_t pid = 0;
  std::filesystem::path log;
  std::uintmax_t log_start = 0;  // the log's size before the spawn
};
tosk_protocol::Result<tosk_ipc::IpcClient> await_socket_ready(const std::string& path,
                                                              std::chrono::steady_clock::duration limit,
                                                              std::optional<SpawnedChild> child = std::nullopt);

// The line of a daemon log's tail (`text`) that says why it stopped: the last
// "Error: " line without that prefix, else the last line that is not blank;
// empty when there is none.
std::string last_error_line(std::string_view text);

// `connect_or_spawn`, one request, the connection dropped. A daemon refusal
// keeps its code; a closed connection stays `daemon_closed`.
tosk_protocol::Result<tosk_protocol::CmdResponse> one_shot(tosk_protocol::cmd::Cmd cmd);

}  // namespace tosk_cli::ipc::spawn
