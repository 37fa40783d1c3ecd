#include "tosk_cli/ipc/round_trip.h"

#include <fmt/format.h>

#include <thread>

#include "tosk_cli/ipc/spawn.h"
#include "tosk_config/env.h"
#include "tosk_ipc/path.h"

namespace tosk_cli::ipc::spawn {

namespace {

using tosk_protocol::Error;
using tosk_protocol::Result;
using tosk_ipc::IpcClient;

constexpr auto ready_poll = std::chrono::milliseconds(100);

}  // namespace

Result<IpcClient> connect_or_spawn(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto path = tosk_ipc::default_socket_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // The first failure says only that no daemon answered; it is not shown.
  if (auto client = IpcClient::connect_to(*path)) return client;
  const std::string shown = tosk_ipc::display_path(*path);
  if (tosk_config::Env::process().raw("TOSK_NO_SPAWN")) {
    return std::unexpected(
        Error("no_daemon", fmt::format("no tosk daemon running at {} (TOSK_NO_SPAWN set; not auto-spawning)", shown)));
  }
  if (auto spawned = spawn_detached_daemon(); !spawned) {
    return std::unexpected(Error("no_daemon", fmt::format("no tosk daemon running at {} and could not auto-spawn one: {}",
                                                          shown, spawned.error().message())));
  }
  std::chrono::steady_clock::duration limit = ready_timeout();
  if (deadline) limit = std::min(limit, std::max(*deadline - std::chrono::steady_clock::now(), decltype(limit)::zero()));
  return await_socket_ready(*path, limit);
}

Result<IpcClient> await_socket_ready(const std::string& path, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Error> last;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error(
          "daemon_not_ready",
          fmt::format("auto-spawned tosk daemon did not become ready within {}s; check {} for errors. last connect "
                      "error: {}",
                      std::chrono::ceil<std::chrono::seconds>(limit).count(), daemon_log_shown(),
                      last ? last->message() : "(none)")));
    }
    std::this_thread::sleep_for(ready_poll);
    auto client = IpcClient::connect_to(path);
    if (client) return client;
    last = std::move(client.error());
  }
}

Result<tosk_protocol::CmdResponse> one_shot(tosk_protocol::cmd::Cmd cmd) {
  auto client = connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()));
  return client->request(std::move(cmd));
}

}  // namespace tosk_cli::ipc::spawn
