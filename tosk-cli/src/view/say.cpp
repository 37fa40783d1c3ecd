#include "tosk_cli/view/say.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tosk_cli/render/status_lines.h"
#include "tosk_protocol/codec/writer.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::say {

namespace {

namespace resp = tosk_protocol::resp;
using tosk_protocol::Json;

// "@" and the target without its leading "@"s, or "them".
std::string addressee(const std::optional<std::string>& target) {
  if (!target) return "them";
  std::string_view t = *target;
  while (t.starts_with('@')) t.remove_prefix(1);
  return "@" + tosk_protocol::escape_display(t);
}

}  // namespace

std::vector<std::string> SayView::human_lines() const {
  const std::string who = addressee(target);
  if (mailboxed) return {fmt::format("queued at relay for {} — delivers when they return", who)};
  if (unconfirmed) {
    return {fmt::format("handed to relay for {} — could not confirm whether they're online, so it was delivered "
                        "live or queued for their return",
                        who)};
  }
  if (relayed && direct && kept) {
    return {fmt::format("relayed to {} — kept and sent again until their daemon acknowledges it has it (watch "
                        "`tosk events` for delivery_confirmed)",
                        who)};
  }
  if (relayed && direct) {
    return {fmt::format("relayed to {} once — not kept, so it is not sent again if it is lost (their device has not "
                        "acknowledged a message of yours through the relay yet, or it could not be kept on disk)",
                        who)};
  }
  if (relayed) return {render::format_delivered(delivered)};
  if (acknowledged) return {render::format_acknowledged(delivered)};
  return {render::format_p2p_handoff(delivered, queued)};
}

tosk_protocol::Result<Json> SayView::json() const {
  Json out = Json::object();
  out["delivered"] = delivered;
  out["relayed"] = relayed;
  out["queued"] = queued;
  out["mailboxed"] = mailboxed ? Json(*mailboxed) : Json(nullptr);
  out["unconfirmed"] = unconfirmed;
  out["kept"] = kept;
  if (target) out["target"] = *target;
  return out;
}

std::optional<std::string> SayView::record_json_text() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["delivered"] = delivered;
  out["relayed"] = relayed;
  out["queued"] = queued;
  out["mailboxed"] = mailboxed ? nlohmann::ordered_json(*mailboxed) : nlohmann::ordered_json(nullptr);
  out["unconfirmed"] = unconfirmed;
  out["kept"] = kept;
  if (target) out["target"] = *target;
  // A target that is not UTF-8 is shown with replacement characters, never refused.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

tosk_protocol::Bytes SayView::binary() const {
  tosk_protocol::Bytes out;
  tosk_protocol::Writer w(out);
  w.varint(delivered);
  w.boolean(relayed);
  w.boolean(queued);
  w.u8(mailboxed ? 1 : 0);
  if (mailboxed) w.zigzag(*mailboxed);
  w.boolean(unconfirmed);
  // `kept` is told in the human and JSON forms only: a script that reads
  // this form byte by byte would take it for the target's tag.
  if (target) {
    w.u8(1);
    w.text(*target);
  }
  return out;
}

SayView project_say(const tosk_protocol::CmdResponse& reply, std::optional<std::string> target, bool direct) {
  if (const auto* r = reply.get_if<resp::SendResult>()) {
    SayView v{r->delivered, false, r->queued, std::nullopt, false, std::move(target)};
    // Only a direct message carries an id, and its answer is "not queued"
    // only once the peer acknowledged it; room lines wait for nobody.
    v.acknowledged = r->msg_id != 0 && !r->queued && r->delivered > 0;
    return v;
  }
  if (const auto* r = reply.get_if<resp::SendRelayed>()) {
    SayView v{r->delivered, true, false, std::nullopt, false, std::move(target)};
    v.direct = direct;
    v.kept = r->kept;
    return v;
  }
  if (reply.is<resp::SendRelayUnconfirmed>()) return {0, false, false, std::nullopt, true, std::move(target)};
  if (const auto* r = reply.get_if<resp::SendMailboxed>()) {
    return {0, false, false, r->id, false, std::move(target)};
  }
  return {0, false, false, std::nullopt, false, std::move(target)};
}

}  // namespace tosk_cli::say
