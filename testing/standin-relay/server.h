// The stand-in relay's one listener: `/ws` a relay link, `/echo` a WebSocket
// echo, the relay's HTTPS routes POST /auth/signin/redeem and GET and POST
// /auth/nick/quiet, any path under /cohorts/ or /bbs and POST /nick/bind
// (404, the bind 200, until `answer METHOD PATH STATUS [BODY]` sets them; a 3xx
// points back at itself; a board write whose signature no bound key verifies
// gets 401 "no bound key"; only a 200 answer to a bind binds its key),
// the release site, and 404 for the rest. Runs on one
// thread until standard input ends. Control lines come on standard input;
// every answer and event goes to standard output as one JSON line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tosk_standin {

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> tls_dir;  // wss, with DIR/ca.pem written
  std::vector<std::string> tls_names{"127.0.0.1", "localhost"};
  std::map<std::int64_t, std::vector<std::string>> cohorts;  // id -> member nicks
};

// Returns the process exit code.
int run_server(const Options& opts);

}  // namespace tosk_standin
