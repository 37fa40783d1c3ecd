// `tosk web`: makes sure a daemon runs, waits for its web cockpit to
// publish its port in http.json, and opens the address in a browser.
// Blocking; prints nothing. The cockpit's token is never shown.
#pragma once

#include <chrono>

#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::web {

inline constexpr std::chrono::seconds discovery_wait{5};

// "cockpit: http://127.0.0.1:{port}/", then "opening in your browser…" or
// "open that address in your browser". The daemon connection is held until
// the end. A daemon whose cockpit could not listen fails at once with the
// port, the reason and how to choose another (TOSK_HTTP_PORT). No
// discovery file within `discovery_wait` (read every 200 ms) fails with
// "the daemon has no web cockpit at {path} — …".
tosk_protocol::Result<report::Report> run();

}  // namespace tosk_cli::web
