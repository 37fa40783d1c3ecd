#include "tosk_cli/cockpit_verb.h"

#include <fmt/format.h>

#include <thread>

#include "tosk_cli/browser.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_platform/discovery.h"

namespace tosk_cli::web {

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
