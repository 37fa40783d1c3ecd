#include "tosk_daemon/http/events.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tosk_daemon/server/sinks.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::http::events {

namespace log = tosk_protocol::log;

// Turns broadcast wire events into Server-Sent Events text for the cockpit's event stream.
// EventStream::next yields one frame per call from its receiver. When nothing is queued, it sleeps
// until a wake-up, the keepalive deadline or shutdown.
std::optional<std::string> event_message(const tosk_protocol::wire::WireEvent& ev) {
  std::string out;
  out.reserve(128);
  out += "data: ";
  try {
    tosk_protocol::write_json_text(out, ev);
  } catch (const std::exception& e) {
    log::debug("skipping unencodable wire event", {{"error", std::string_view(e.what())}});
    return std::nullopt;
  }
  out += "\n\n";
  return out;
}

rt::Task<std::optional<std::string>> EventStream::next() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  // The deadline is fixed once per call, so a keepalive comment goes out only after a whole
  // interval with no frame; skipped events do not reset it.
  const auto deadline = std::chrono::steady_clock::now() + keepalive_;
  for (;;) {
    if (shutdown_->fired()) co_return std::nullopt;
    auto got = rx_.try_recv();
    if (got.value) {
      if (auto msg = event_message(*got.value)) co_return msg;
      continue;
    }
    if (got.lagged) {
      // Lag becomes a notice frame, so the page learns that events were missed.
      if (auto msg = event_message(server::lag_notice(got.lagged))) co_return msg;
      continue;
    }
    // Shutdown or a closed broadcast gives none, which ends the stream.
    if (got.closed) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::string(": keepalive\n\n");
    // Only wake-ups are raced here, never values: the wait that loses the
    // race takes nothing from the broadcast.
    boost::asio::steady_timer timer(ex, deadline);
    (void)co_await (rx_.wakeup().async_receive(rt::use_tuple) || timer.async_wait(rt::use_tuple) ||
                    shutdown_->wait(ex));
  }
}

}  // namespace tosk_daemon::http::events
