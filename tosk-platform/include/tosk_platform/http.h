// The one blocking HTTPS client (libcurl). Every call blocks its thread: run
// it on a blocking pool, never on an I/O thread. Thread-safe; each call uses
// its own handle.
//
// libcurl is opened on the first request, not at program start, so commands
// that make no request never load it and its dependencies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::http {

using Seconds = std::chrono::seconds;

struct Options {
  Seconds connect_timeout{10};
  // Zero: no overall limit.
  Seconds total_timeout{0};
  // A transfer that receives nothing for this long fails. Zero: no limit.
  Seconds idle_timeout{60};
  // Plain http (the first URL and every redirect); otherwise https only.
  bool allow_http = false;
  // Zero: a redirect comes back as the response itself.
  int max_redirects = 5;
};

struct Response {
  long status = 0;
  std::string body;
};

// GET into memory. Any status comes back; a transport failure or a body
// longer than `body_cap` bytes is an error.
tosk_protocol::Result<Response> get(const std::string& url, const Options& opts, std::size_t body_cap);

// One request with headers and an optional body (sent with POST).
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> post_body;
};

// Like `get`, for a request of any shape.
tosk_protocol::Result<Response> send(const Request& req, const Options& opts, std::size_t body_cap);

struct Download {
  long status = 0;
  // Bytes written to the file (a non-2xx answer writes none).
  std::uint64_t bytes = 0;
  // The body went past the cap; the file then holds exactly `cap` bytes.
  bool over_cap = false;
};

// GET streamed into the open descriptor `fd`, at most `cap` bytes of a 2xx
// body. A non-2xx body is read and dropped. The cap is counted as bytes
// arrive: a missing or false Content-Length does not get past it.
tosk_protocol::Result<Download> download(const std::string& url, const Options& opts, int fd, std::uint64_t cap);

// True for 200..299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace tosk_platform::http
