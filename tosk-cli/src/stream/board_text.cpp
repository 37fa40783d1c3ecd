#include "tosk_cli/stream/board_text.h"

#include "tosk_view/format.h"

namespace tosk_cli::stream {

tosk_protocol::Result<std::string> render_bbs_list(bool json, std::vector<tosk_protocol::BbsThread> threads) {
  if (json) {
    // The daemon's own reply shape, so JSON readers see one schema; printed
    // as a JSON value, so members come in ascending key order.
    auto value =
        tosk_protocol::to_json_value(tosk_protocol::CmdResponse(tosk_protocol::resp::BbsList{std::move(threads)}));
    if (!value) return std::unexpected(std::move(value.error()).context("render the board list"));
    return tosk_protocol::dump_json(*value);
  }
  const auto lines = tosk_view::format::list_lines(threads);
  if (lines.empty()) return std::string("(no posts yet — be the first: `tosk bbs post -s <subject> <text>`)");
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string_view response_kind(const tosk_protocol::CmdResponse& reply) { return reply.name(); }

}  // namespace tosk_cli::stream
