#include "tosk_cli/view/view.h"

#include "tosk_cli/render/claim_lines.h"
#include "tosk_cli/render/room_lines.h"
#include "tosk_cli/render/status_lines.h"

namespace tosk_cli::view {

namespace {

namespace resp = tosk_protocol::resp;
using tosk_protocol::Json;

report::Report human(std::vector<std::string> lines) { return report::Lines{std::move(lines)}; }

}  // namespace

tosk_protocol::Result<Json> LinesView::json() const {
  Json out = Json::object();
  out["lines"] = lines;
  return out;
}

tosk_protocol::Bytes LinesView::binary() const { return tosk_protocol::encode(lines); }

report::Report into_report(ctx::Format format, const View& view) {
  switch (format) {
    case ctx::Format::human: return human(view.human_lines());
    case ctx::Format::binary: return report::BinaryBytes{view.binary()};
    case ctx::Format::json: break;
  }
  auto value = view.json();
  return report::JsonValue{value ? std::move(*value) : Json(nullptr), view.record_json_text()};
}

report::Report report_value(ctx::Format format, const tosk_protocol::CmdResponse& reply, const Builder& builder) {
  switch (format) {
    case ctx::Format::human: return human(builder(reply));
    case ctx::Format::binary: return report::BinaryBytes{tosk_protocol::encode(reply)};
    case ctx::Format::json: break;
  }
  auto value = tosk_protocol::to_json_value(reply);
  return report::JsonValue{value ? std::move(*value) : Json(nullptr)};
}

report::Report room_list_report(ctx::Format format, const tosk_protocol::CmdResponse& reply) {
  return report_value(format, reply, [](const tosk_protocol::CmdResponse& r) -> std::vector<std::string> {
    const auto* list = r.get_if<resp::RoomList>();
    if (list == nullptr || list->rooms.empty()) return {"no active rooms"};
    return render::room_list(r, true);
  });
}

report::Report claims_report(ctx::Format format, const tosk_protocol::CmdResponse& reply, std::int64_t now) {
  return report_value(format, reply, [now](const auto& r) { return claim::claims_lines(r, now); });
}

report::Report claim_report(ctx::Format format, const tosk_protocol::CmdResponse& reply, std::int64_t now) {
  return report_value(format, reply, [now](const auto& r) { return claim::claim_lines(r, now); });
}

report::Report whois_report(ctx::Format format, const tosk_protocol::CmdResponse& reply) {
  return report_value(format, reply, [](const tosk_protocol::CmdResponse& r) -> std::vector<std::string> {
    const auto* w = r.get_if<resp::Whois>();
    if (w == nullptr) return {};
    return {whoami::whois_line(w->nick, w->online, w->last_seen, w->peer_key, w->device_keys)};
  });
}

report::Report lobby_say_report(ctx::Format format, const tosk_protocol::CmdResponse& reply) {
  return report_value(format, reply, [](const tosk_protocol::CmdResponse& r) -> std::vector<std::string> {
    std::uint64_t delivered = 0;
    if (const auto* s = r.get_if<resp::SendResult>()) delivered = s->delivered;
    if (const auto* s = r.get_if<resp::SendRelayed>()) delivered = s->delivered;
    return {render::format_delivered(delivered)};
  });
}

}  // namespace tosk_cli::view
