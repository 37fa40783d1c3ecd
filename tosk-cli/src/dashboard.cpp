/*
 * Gathers what the no-argument dashboard shows. Status and the room list come through the regular
 * command executor, and up to board_threads threads are requested directly over an IPC client. run
 * reads the nick from config and falls back to "anon" when it is unset or empty. It renders the
 * offline dashboard when a required fetch fails, and otherwise the online one through the
 * format-aware view.
 */
#include "tosk_cli/dashboard.h"

#include <algorithm>
#include <span>

#include "tosk_cli/command/exec.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/render/status_lines.h"
#include "tosk_cli/view/view.h"
#include "tosk_config/config.h"
#include "tosk_view/format.h"

namespace tosk_cli::dashboard {

namespace {

namespace grammar = command::grammar;

constexpr std::uint32_t board_threads = 3;
constexpr auto board_wait = std::chrono::seconds(2);

}  // namespace

tosk_protocol::Result<Online> fetch_online() {
  auto status = command::exec::exec(grammar::Status{}, std::nullopt);
  // Status, rooms and the client connection are required: if any fails, fetch_online fails and run
  // shows the offline dashboard.
  if (!status) return std::unexpected(std::move(status.error()));
  auto rooms = command::exec::exec(grammar::Room{}, std::nullopt);
  if (!rooms) return std::unexpected(std::move(rooms.error()));
  auto client = ipc::spawn::connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()));
  Online online{std::move(*status), std::move(*rooms), {}};
  // The list comes in the answer itself; a refused or late one leaves the
  // board empty rather than failing the view.
  auto board = client->request_deadline(tosk_protocol::cmd::BbsList{board_threads, std::nullopt}, board_wait);
  if (board) {
    if (const auto* list = board->get_if<tosk_protocol::resp::BbsList>()) {
      const std::span<const tosk_protocol::BbsThread> threads(list->threads);
      // The reply is trimmed to board_threads even if it carries more. Example: a reply with 5
      // threads keeps the first 3.
      online.board = tosk_view::format::list_lines(threads.first(std::min<std::size_t>(threads.size(), board_threads)));
    }
  }
  return online;
}

tosk_protocol::Result<report::Report> run(ctx::Format format) {
  const auto config = tosk_config::Config::load_or_default();
  const std::string nick = config.nick && !config.nick->empty() ? *config.nick : "anon";
  auto online = fetch_online();
  if (!online) return report::lines_report(render::dashboard_offline(nick));
  return view::report_value(format, online->status, [&](const tosk_protocol::CmdResponse& status) {
    return render::dashboard_online(nick, status, online->rooms, online->board);
  });
}

}  // namespace tosk_cli::dashboard
