#include "tosk_daemon/react/server.h"

#include <fmt/format.h>

#include <utility>

#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

namespace {

namespace log = tosk_protocol::log;
namespace server = tosk_protocol::signaling::server;
namespace pl = tosk_protocol::wire::payloads;
using namespace effect;
using tosk_protocol::ProtocolErrorCode;
using tosk_protocol::TransportKind;
using tosk_protocol::wire::WireEvent;

// A system notice from the relay: no sender, relay_plain.
Effect notice(std::string_view code, std::string msg) {
  return fx::PublishRelayed{std::string(), WireEvent(WireEvent::System{pl::SystemNotice{std::string(code), std::move(msg)}}),
                            TransportKind::relay_plain};
}

Effect relayed_error(tosk_protocol::ProtocolError err) {
  return fx::PublishRelayed{std::string(), WireEvent(WireEvent::Error{std::move(err)}), TransportKind::relay_plain};
}

struct Reducer {
  std::int64_t now_ms;
  Effects out;

  // Kinds whose handling comes with later parts of the reactor.
  template <class M>
  void operator()(M&&) {
    log::debug("relay message not handled yet", {{"kind", std::remove_cvref_t<M>::wire_name}});
  }

  void operator()(server::Pong&&) {}
  void operator()(server::RendezvousOk&&) {}
  // Signals go to the tunnel manager before the reducer.
  void operator()(server::SignalRecv&&) {}

  void operator()(server::Error&& m) {
    const ProtocolErrorCode code = m.value.code;
    std::string msg = m.value.msg;
    out.push_back(relayed_error(std::move(m.value)));
    if (code == ProtocolErrorCode::MailboxFull) {
      out.push_back(fx::DmMailboxFailed{cmd::CmdErr("mailbox_full", std::move(msg))});
    } else if (code == ProtocolErrorCode::NickClaim || code == ProtocolErrorCode::NoNick) {
      out.push_back(fx::AuthRejected{std::move(msg)});
    }
  }

  void operator()(server::OpResult&& m) {
    if (!m.error) {
      out.push_back(fx::OpSucceeded{m.op_id});
      return;
    }
    out.push_back(fx::OpFailed{*m.error, m.op_id});
    out.push_back(relayed_error(std::move(*m.error)));
  }

  void operator()(server::HelloAck&& m) { out.push_back(fx::HelloAck{m.nick.str()}); }

  void operator()(server::NickResult&& m) {
    if (m.ok) {
      out.push_back(notice("nick_ok", m.msg));
      std::optional<std::string> nick;
      if (m.nick) nick = m.nick->str();
      out.push_back(fx::NickAccepted{std::move(nick)});
    } else {
      out.push_back(notice("nick_err", m.msg));
      out.push_back(fx::NickIdentifyFailed{std::move(m.msg)});
    }
  }

  void operator()(server::WhoisResult&& m) {
    const std::string key_text =
        m.peer_key ? fmt::format(" key {}", m.peer_key->to_hex()) : std::string(" key (no live session key)");
    const std::int64_t seen = m.last_seen.is<tosk_protocol::LastSeenAt>()
                                  ? m.last_seen.get_if<tosk_protocol::LastSeenAt>()->value
                                  : 0;
    const std::string text =
        fmt::format("{}: {} (last seen {}){}", m.nick.str(), m.online ? "online" : "offline", seen, key_text);
    std::vector<PeerKey> devices = m.device_keys;
    if (devices.empty() && m.peer_key) devices.push_back(*m.peer_key);
    if (m.solicited) {
      out.push_back(fx::DeliverWhois{std::move(m.device_keys), *m.solicited, seen, m.peer_key, m.online,
                                     std::move(m.prekey)});
    }
    if (!devices.empty()) {
      out.push_back(fx::NotePeerSeen{devices.front(), now_ms});
      out.push_back(fx::NotePeerDevices{m.nick.str(), std::move(devices)});
    }
    out.push_back(notice("whois", text));
  }
};

}  // namespace

Effects react_server(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms) {
  Reducer r{now_ms, {}};
  std::visit([&r](auto&& m) { r(std::move(m)); }, std::move(msg.value));
  return std::move(r.out);
}

}  // namespace tosk_daemon::react
