// The cockpit's server-sent event stream: every live client event published
// after the request, one `data:` line each, keep-alive comments while idle.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/broadcast.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_protocol/event.h"

namespace tosk_daemon::http::events {

using Receiver = rt::Broadcast<tosk_protocol::wire::WireEvent>::Receiver;
inline constexpr std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(20);

// "data: " + the event's JSON + a blank line; none when it does not encode.
std::optional<std::string> event_message(const tosk_protocol::wire::WireEvent& ev);

// One stream. `shutdown` must outlive it; when it fires the stream ends, so
// open streams never hold the daemon's exit.
class EventStream {
 public:
  EventStream(Receiver rx, rt::Latch& shutdown, std::chrono::steady_clock::duration keepalive = keepalive_interval)
      : rx_(std::move(rx)), shutdown_(&shutdown), keepalive_(keepalive) {}

  // The next message to write (an event, the lag notice or ": keepalive"
  // after `keepalive` without one), or none once the stream is over.
  rt::Task<std::optional<std::string>> next();

 private:
  Receiver rx_;
  rt::Latch* shutdown_;
  std::chrono::steady_clock::duration keepalive_;
};

}  // namespace tosk_daemon::http::events
