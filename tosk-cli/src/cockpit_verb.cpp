#include "tosk_cli/cockpit_verb.h"

#include <fmt/format.h>

#include <thread>

#include "tosk_cli/browser.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_platform/discovery.h"

namespace tosk_cli::web {

namespace {

// The daemon takes its port from TOSK_HTTP_PORT where it starts, so the
// advice is to start it again with another one.
std::unexpected<tosk_protocol::Error> no_port(const tosk_platform::discovery::BindFailure& failed) {
  const unsigned next = failed.port < 65535 ? failed.port + 1U : 7738U;
  const std::string why =
      failed.port_taken
          ? fmt::format("the daemon has no web cockpit: its port {} was taken by another program (another user's "
                        "tosk daemon, perhaps)",
                        failed.port)
          : fmt::format("the daemon has no web cockpit: it could not listen on port {} ({})", failed.port,
                        failed.bind_error);
  return tosk_protocol::fail(
      "cockpit_port_unavailable",
      fmt::format("{} \xE2\x80\x94 choose another port with TOSK_HTTP_PORT: `tosk shutdown`, then `TOSK_HTTP_PORT={} "
                  "tosk web` (keep TOSK_HTTP_PORT set wherever the daemon starts)",
                  why, next));
}

}  // namespace

tosk_protocol::Result<report::Report> run() {
  // Held to the end but carrying nothing past its declaration: the daemon
  // counts this client for as long as it waits on the cockpit.
  auto client = ipc::spawn::connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()).context("connect to tosk daemon"));
  const auto deadline = std::chrono::steady_clock::now() + discovery_wait;
  for (;;) {
    if (auto found = tosk_platform::discovery::read_discovery()) {
      const std::string url = fmt::format("http://127.0.0.1:{}/", found->port);
      const bool opened = open_browser(url);
      return report::lines_report(
          {"cockpit: " + url, opened ? "opening in your browser\xE2\x80\xA6" : "open that address in your browser"});
    }
    if (auto failed = tosk_platform::discovery::read_bind_failure()) return no_port(*failed);
    if (std::chrono::steady_clock::now() >= deadline) {
      return tosk_protocol::fail(
          "not_found",
          fmt::format("the daemon has no web cockpit at {} \xE2\x80\x94 it may predate `tosk web` (try `tosk shutdown` "
                      "then `tosk web`), or the cockpit is disabled (TOSK_HTTP_PORT=0) or its port was taken",
                      tosk_platform::discovery::discovery_path().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tosk_cli::web
