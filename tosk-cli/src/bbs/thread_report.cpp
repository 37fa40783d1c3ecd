/*
 * Turns a bbs thread reply into a report: the reply itself under json and binary, the formatted
 * thread under human. A reply that is not a thread view gives the "not found or empty" line in
 * every format, as does a thread that formats to no lines.
 */
#include <fmt/format.h>

#include "tosk_cli/bbs/http_write.h"
#include "tosk_view/format.h"

namespace tosk_cli::bbs {

report::Report thread_report(ctx::Format format, std::int64_t id, const tosk_protocol::CmdResponse& reply) {
  const auto* view = reply.get_if<tosk_protocol::resp::BbsThreadView>();
  auto not_found = [id] { return report::lines_report({fmt::format("(thread #{} not found or empty)", id)}); };
  if (!view) return not_found();
  switch (format) {
    case ctx::Format::json: {
      auto value = tosk_protocol::to_json_value(reply);
      // A reply that cannot be rendered as JSON is reported as JSON null rather than failing.
      return report::JsonValue{value ? std::move(*value) : tosk_protocol::Json(nullptr)};
    }
    case ctx::Format::binary: return report::BinaryBytes{tosk_protocol::encode(reply)};
    case ctx::Format::human: break;
  }
  auto lines = tosk_view::format::thread_lines(view->thread, view->replies);
  if (lines.empty()) return not_found();
  return report::lines_report(std::move(lines));
}

}  // namespace tosk_cli::bbs
