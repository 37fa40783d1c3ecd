// Starting the daemon in the background when no daemon answers: the running
// executable with the one argument "run", in a process group of its own (a
// terminal interrupt to the client's group does not reach it), standard
// input from the null device, standard output and error appended to the
// daemon log. The spawn returns at once; the daemon outlives the client.
// Thread-safe; each call makes a few file and process calls and never
// waits for the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::ipc::spawn {

namespace fs = std::filesystem;

// The canonical path of this process's executable, resolved at the first
// call and kept: after a self-update replaces the file, the system names
// the running image "… (deleted)", while the kept path leads to the new
// file. Call it early.
// Fails with "locate own binary to spawn `tosk daemon`".
tosk_protocol::Result<fs::path> own_executable();

// `daemon.log` in the cache folder (created), or the null device when there
// is no cache folder.
fs::path daemon_log_path(const tosk_config::Env& env = tosk_config::Env::process());

// `daemon_log_path` as messages name it: the home folder shown as "~"; with
// no cache folder (the null device), "~/.cache/tosk/daemon.log", where a
// default setup keeps it.
std::string daemon_log_shown(const tosk_config::Env& env = tosk_config::Env::process());

// Spawns `exe run` as above with the current environment and working folder
// and returns its process id. The log is opened to append, created 0600
// (an existing one narrowed to 0600); only a regular file (or the null
// device) is taken, never through a symbolic link. The daemon inherits
// descriptors 0 to 2 only. Errors carry "open daemon log {path}", "dup
// daemon log fd" or "spawn {exe} daemon".
tosk_protocol::Result<pid_t> spawn_daemon(const fs::path& exe, const fs::path& log);

// Applies a staged update first (logging "applied staged update before
// daemon spawn"), then `spawn_daemon` of `own_executable()` with
// `daemon_log_path()`; returns its process id.
tosk_protocol::Result<pid_t> spawn_detached_daemon();

// How long to wait for a spawned daemon: TOSK_DAEMON_READY_SECS, trimmed,
// an optional "+" and decimal digits; unset, unreadable or 0 mean 5 s. A
// value too large for a deadline on the clock saturates.
std::chrono::seconds ready_timeout(const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::ipc::spawn
