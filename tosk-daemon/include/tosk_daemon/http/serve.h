// The web cockpit task: a loopback HTTP/1.1 server inside the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "tosk_daemon/http/web.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_daemon/rt/task_set.h"

namespace tosk_daemon::http {

inline constexpr std::size_t body_limit = 2'097'152;

struct ServeOptions {
  // The only user served; the daemon's effective uid when absent.
  std::optional<uid_t> expected_uid;
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(20);
  // A request must arrive whole within this of the connection opening or
  // of the previous answer, else the connection is closed.
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(15);
  // Connections open at once (uid check, requests, event streams); more are
  // closed as soon as they are accepted.
  std::size_t max_connections = 64;
};

// Whether the cockpit keeps accepting after `accept` failed with `err`: a
// connection that went away, or descriptors or memory that will be freed.
// Any other error ends the cockpit with the warning "web cockpit server exited".
bool accept_error_is_transient(int err);

// Checks in order (host, origin, token on the API), then the handler.
rt::Task<Reply> route(std::shared_ptr<const WebState> ws, Request req);

// Task body "web_cockpit". Fires `done` when it is over, also when it is
// cancelled; by then http.json is gone. A port it cannot listen on leaves
// the reason in http.json (`BindFailure`) until the shutdown.
rt::Task<rt::TaskKind> serve(std::shared_ptr<state::DaemonState> st, std::shared_ptr<rt::Latch> done,
                             ServeOptions options = {});

}  // namespace tosk_daemon::http
