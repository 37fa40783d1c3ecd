// The pure reducer of relay messages: one `ServerMsg` and the current time in,
// the ordered effects out. Reads nothing else, takes no lock, does no I/O but
// logging. Thread-safe.
#pragma once

#include <cstdint>

#include "tosk_daemon/react/effect.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_daemon::react {

// `now_ms`: Unix milliseconds, for the last-seen time of a whois.
effect::Effects react_server(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms);

}  // namespace tosk_daemon::react
