// The daemon's whole life (`tosk run`): lock the home folder and sweep what
// crashed writes left there, build every long-lived object in a fixed order,
// bind the local socket, print the ready line, serve until a shutdown request
// or a signal, then remove the socket file (only if it is still the one bound).
#pragma once

#include <optional>
#include <string>

#include "tosk_config/config.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon {

struct DaemonOpts {
  tosk_config::Config config;
  // The local socket path; absent means the default path.
  std::optional<std::string> socket_path;

  // The settings from config.dat (defaults when it is missing or bad).
  static DaemonOpts defaults();
};

// Completes with success after a shutdown, or with the error of a fatal
// start-up step (a refused relay URL, the home folder held by another daemon,
// no socket path, the socket taken, not a socket, or not bindable). Must run
// on a multi-threaded runtime (`run_daemon_blocking`).
rt::Task<tosk_protocol::Status> cmd_daemon_with(DaemonOpts opts);

// Builds the multi-threaded runtime, runs `cmd_daemon_with` on it and drops
// the runtime (and every task still running) when it returns.
tosk_protocol::Status run_daemon_blocking(DaemonOpts opts);

}  // namespace tosk_daemon
