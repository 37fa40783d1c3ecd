/*
 * Turns daemon replies and view objects into reports in one of three formats: human lines, a JSON
 * value or binary bytes. into_report works from a View's own forms. report_value instead takes a
 * raw reply and a builder for the human lines; it uses the reply's JSON form and, for binary,
 * script_bytes, which leaves out fields that scripts are not given. The named report functions
 * supply builders for rooms, claims, whois and lobby says.
 */
#include "tosk_cli/view/view.h"

#include <cassert>
#include <optional>

#include "tosk_cli/render/claim_lines.h"
#include "tosk_cli/render/room_lines.h"
#include "tosk_cli/render/status_lines.h"

namespace tosk_cli::view {

namespace {

namespace resp = tosk_protocol::resp;
using tosk_protocol::Json;

report::Report human(std::vector<std::string> lines) { return report::Lines{std::move(lines)}; }

// The reply in the form scripts read. Fields the daemon's answers gained at
// their end (whether a relayed message is kept, the status's policy notice)
// stay in the human and JSON forms: written here, a script would take them
// for what comes next. Each is encoded at its empty value, one zero byte
// last, and that byte goes.
tosk_protocol::Bytes script_bytes(const tosk_protocol::CmdResponse& reply) {
  // Only SendRelayed and Status replies are copied and trimmed; every other reply is encoded
  // unchanged. The assert holds only while the cleared field is the last thing encoded.
  std::optional<tosk_protocol::CmdResponse> trimmed;
  if (const auto* r = reply.get_if<resp::SendRelayed>()) {
    auto without = *r;
    without.kept = false;
    trimmed.emplace(std::move(without));
  } else if (const auto* s = reply.get_if<resp::Status>()) {
    auto without = *s;
    without.value.policy_notice.reset();
    trimmed.emplace(std::move(without));
  }
  if (!trimmed) return tosk_protocol::encode(reply);
  tosk_protocol::Bytes out = tosk_protocol::encode(*trimmed);
  assert(!out.empty() && out.back() == 0);
  out.pop_back();
  return out;
}

}  // namespace

tosk_protocol::Result<Json> LinesView::json() const {
  Json out = Json::object();
  out["lines"] = lines;
  return out;
}

tosk_protocol::Bytes LinesView::binary() const { return tosk_protocol::encode(lines); }

// Human and binary return from the switch. JSON falls through to carry both the value, or null if
// json() failed, and the view's own record text.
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
    // Binary output ignores the builder and encodes the reply, trimmed for scripts.
    case ctx::Format::binary: return report::BinaryBytes{script_bytes(reply)};
    case ctx::Format::json: break;
  }
  auto value = tosk_protocol::to_json_value(reply);
  return report::JsonValue{value ? std::move(*value) : Json(nullptr)};
}

report::Report room_list_report(ctx::Format format, const tosk_protocol::CmdResponse& reply) {
  return report_value(format, reply, [](const tosk_protocol::CmdResponse& r) -> std::vector<std::string> {
    const auto* list = r.get_if<resp::RoomList>();
    // A reply of another type, or an empty room list, gives one "no active rooms" line instead of
    // nothing.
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
    // A reply that is not Whois renders as no lines at all.
    if (w == nullptr) return {};
    return {whoami::whois_line(w->nick, w->online, w->last_seen, w->peer_key, w->device_keys)};
  });
}

report::Report lobby_say_report(ctx::Format format, const tosk_protocol::CmdResponse& reply) {
  return report_value(format, reply, [](const tosk_protocol::CmdResponse& r) -> std::vector<std::string> {
    // delivered stays 0 when the reply is neither SendResult nor SendRelayed.
    std::uint64_t delivered = 0;
    if (const auto* s = r.get_if<resp::SendResult>()) delivered = s->delivered;
    if (const auto* s = r.get_if<resp::SendRelayed>()) delivered = s->delivered;
    return {render::format_delivered(delivered)};
  });
}

}  // namespace tosk_cli::view
