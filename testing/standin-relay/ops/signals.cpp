/*
 * Routes a link's signal to the links of another nick, and lets a test hold such signals per
 * recipient until it releases them. `signals` matches the two client signal kinds, and both go
 * through `forward`. `forward` checks the target nick and the optional device, then queues the
 * push on `w.pushes`, or on `w.held_signals` while the recipient nick is held. `signal_control`
 * handles the `hold-signals` line.
 */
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
  // A nick that fails validation answers BadNick. An unknown nick answers NotFound, and a device
  // key the account lacks answers UnknownDevice; none of these queues a push.
  auto nick = Nick::try_new(to);
  if (!nick) return op_result(op, ProtocolErrorCode::BadNick);
  if (w.find(nick->str()) == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
  if (device && w.account(nick->str()).device(*device) == nullptr) {
    return op_result(op, ProtocolErrorCode::UnknownDevice);
  }
  // The sender is the link's signed-in nick. The push keeps `device`, so only that device's links
  // receive it when it is sent.
  Push push{nick->str(), ServerMsg(server::SignalRecv{Nick::from_stored(*link.nick), signal}), device};
  // While the recipient is held, the push waits in `held_signals`, in arrival order, instead of
  // going to `pushes`.
  if (w.held_signal_nicks.contains(push.nick)) {
    w.held_signals.push_back(std::move(push));
  } else {
    w.pushes.push_back(std::move(push));
  }
  return op_result(op);
}

}  // namespace

std::optional<std::string> signal_control(World& w, const std::string& cmd, const std::string& rest) {
  if (cmd != "hold-signals") return std::nullopt;
  // Splits at the first space, so "alice on" gives nick "alice" and state "on". A line with no
  // space leaves state empty, which is refused below.
  const auto sp = rest.find(' ');
  const std::string nick = rest.substr(0, sp);
  const std::string state = sp == std::string::npos ? "" : rest.substr(sp + 1);
  if (nick.empty() || (state != "on" && state != "off")) return "hold-signals <nick> on|off";
  if (state == "on") {
    w.held_signal_nicks.insert(nick);
    // An empty string means success; nullopt is reserved for commands this function does not own.
    return std::string();
  }
  w.held_signal_nicks.erase(nick);
  // Handed over in the order they were sent; those for other held nicks stay.
  std::vector<Push> still;
  // Each held push moves to `pushes` if it is for this nick and to `still` otherwise, and `still`
  // then replaces the held list.
  for (auto& p : w.held_signals) (p.nick == nick ? w.pushes : still).push_back(std::move(p));
  w.held_signals = std::move(still);
  return std::string();
}

// Returns nullopt for every other message kind, so the caller can try other handlers.
std::optional<Replies> signals(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  if (const auto* s = m.get_if<client::SignalToNick>()) return forward(w, link, op, s->to, std::nullopt, s->signal);
  if (const auto* s = m.get_if<client::SignalToDevice>()) return forward(w, link, op, s->to, s->device_key, s->signal);
  return std::nullopt;
}

}  // namespace tosk_standin::ops
