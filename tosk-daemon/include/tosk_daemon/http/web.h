// The cockpit's request and reply as plain values: the access checks and the
// handlers are functions from one to the other, so they run without a socket.
// The server (serve.cpp) is the only place that speaks HTTP on the wire.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::http {

// Built once per server start; read-only afterwards, so handlers share it
// without a lock.
struct WebState {
  std::string token;  // 64 lower-case hex digits; never logged
  std::optional<std::filesystem::path> web_dir;
  std::shared_ptr<state::DaemonState> state;
  std::uint16_t port = 0;  // the port the cockpit listens on
};

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // path, possibly with a query
  // Header values as received; absent when the header is missing.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token;
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  // The event stream: the server answers with the stream instead of `body`.
  bool event_stream = false;
  // Further headers, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace tosk_daemon::http
