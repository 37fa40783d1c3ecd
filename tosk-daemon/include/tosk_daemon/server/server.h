// The daemon's local socket server: one task accepts, and each accepted
// connection gets its own server task on its own strand. Only processes of
// the daemon's own user are served; the peer's uid is checked on every accept.
//
// Per connection, all on its strand: the server loop reads and handles
// requests in order; whole frames reach the socket in the order sent, written
// at once by their sender while nothing is queued (a reply then needs no other
// task to wake), else through a 64-frame channel that one writer drains; at
// most one sink forwards events or records; and a task of its own runs each
// waiting `recv` and each approval wait, a few of each at most (the reader
// waits for a place). Connection tasks are not supervised.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "tosk_daemon/ipc/listener.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/server/approval_wait.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::server {

struct ServerOptions {
  // How long a command held for approval waits for a human.
  std::chrono::steady_clock::duration approval_wait = approval_timeout;
  // The only user served; the daemon's own effective uid when absent.
  std::optional<uid_t> expected_uid;
  // Connections served at once; past it a new one is closed unserved.
  std::size_t max_connections = 128;
};

// Accepts for as long as the task runs; a failed accept is logged and
// retried after 50 ms. A peer of another user is logged and closed unserved,
// and so is one beyond `max_connections` (logged at most once a second).
// Accepted sockets are close-on-exec.
rt::Task<void> accept_loop(ipc::Listener listener, std::shared_ptr<state::DaemonState> st,
                           ServerOptions options = {});

// Serves one accepted, connected stream socket (takes ownership of `fd`)
// until the client goes and every frame meant for it has been written or
// refused.
rt::Task<void> handle_client(std::shared_ptr<state::DaemonState> st, int fd, ServerOptions options = {});

}  // namespace tosk_daemon::server
