#include "ops/ops.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {

// One `SignalRecv` from the link's nick to every link of `to` (of `device`
// only, when given).
Replies forward(World& w, LinkInfo& link, std::optional<OpId> op, const std::string& to,
                const std::optional<PeerKey>& device, const tosk_protocol::Signal& signal) {
  auto nick = Nick::try_new(to);
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  if (w.find(nick->str()) == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
  if (device && w.account(nick->str()).device(*device) == nullptr) {
    return op_result(op, ProtocolErrorCode::UnknownDevice);
  }
  w.pushes.push_back(Push{nick->str(), ServerMsg(server::SignalRecv{Nick::from_stored(*link.nick), signal}), device});
  return op_result(op);
}

}  // namespace

std::optional<Replies> signals(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (const auto* s = m.get_if<client::SignalToNick>()) return forward(w, link, op, s->to, std::nullopt, s->signal);
  if (const auto* s = m.get_if<client::SignalToDevice>()) return forward(w, link, op, s->to, s->device_key, s->signal);
  return std::nullopt;
}

}  // namespace tosk_standin::ops
