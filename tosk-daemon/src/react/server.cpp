/*
 * Turns each message from the relay into an ordered list of effects, without touching daemon state
 * itself. react_server builds a ServerReducer holding the caller's clock, the fault counter and an
 * empty list, then std::visit picks the operator() for the message's kind. Each operator() appends
 * effects that the caller applies in list order, so the order in which they are pushed matters. A
 * reply that carries a solicited op id is handed to the waiter holding that id. A reply that
 * should carry one and does not is reported through require_op_id and dropped.
 */
#include "tosk_daemon/react/server.h"

#include <fmt/format.h>

#include <utility>

#include "tosk_daemon/react/wire_events.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

namespace {

namespace log = tosk_protocol::log;
namespace server = tosk_protocol::signaling::server;
namespace pl = tosk_protocol::wire::payloads;
namespace mailbox = tosk_protocol::signaling::mailbox;
using namespace effect;
using tosk_protocol::ProtocolErrorCode;
using tosk_protocol::wire::WireEvent;

// A system notice from the relay: no sender, relay_plain.
Effect notice(std::string_view code, std::string msg) {
  // An empty sender string marks the notice as the relay's own, not any peer's.
  return fx::PublishRelayed{std::string(), WireEvent(WireEvent::System{pl::SystemNotice{std::string(code), std::move(msg)}}),
                            TransportKind::relay_plain};
}

// Relay events shown to the user go out as PublishRelayed; those that belong in a peer's history
// go out as PublishInbound through inbound below. Both are marked relay_plain.
Effect relayed(std::string from, WireEvent event) {
  return fx::PublishRelayed{std::move(from), std::move(event), TransportKind::relay_plain};
}

Effect inbound(std::string from, WireEvent event) {
  return fx::PublishInbound{std::move(from), std::move(event), std::nullopt, TransportKind::relay_plain};
}

// Protocol errors are published with no sender, like notices.
Effect relayed_error(tosk_protocol::ProtocolError err) { return relayed(std::string(), WireEvent(WireEvent::Error{std::move(err)})); }

// The room string serves as both id and label, for example "#42" for thread 42 or "c#3" for cohort
// 3. The line is published as inbound from the speaker's nick.
Effect lobby_line(std::string room, const tosk_protocol::Nick& nick, std::string text, std::int64_t ts) {
  pl::PeerMessageData line;
  line.room_id = room;
  line.room_label = std::move(room);
  line.from = nick.str();
  line.text = std::move(text);
  line.ts = ts;
  std::string from = line.from;
  return inbound(std::move(from), WireEvent(WireEvent::PeerMessage{std::move(line)}));
}

// A member came or went: `from` is the nick as the relay sent it, the
// payloads its display form.
void member_added(Effects& out, std::string room, const tosk_protocol::Nick& nick, std::int64_t now_ms) {
  // LobbyMemberChanged takes the time in whole seconds: now_ms 12345 gives 12.
  out.push_back(notice("member_joined", fmt::format("{} ← {}", room, nick.str())));
  out.push_back(relayed(nick.str(), WireEvent(WireEvent::LobbyMemberOnline{nick.str()})));
  out.push_back(fx::LobbyMemberChanged{std::move(room), nick, true, now_ms / 1000});
}

// A departure publishes PeerLeft and then offline, and records the change with a time of 0.
void member_removed(Effects& out, std::string room, const tosk_protocol::Nick& nick) {
  out.push_back(relayed(nick.str(), WireEvent(WireEvent::PeerLeft{pl::PeerLeftData{room, nick.str()}})));
  out.push_back(relayed(nick.str(), WireEvent(WireEvent::LobbyMemberOffline{nick.str()})));
  out.push_back(fx::LobbyMemberChanged{std::move(room), nick, false, 0});
}

// One online event per roster entry, with no notice; joins use these so a roster of five gives
// five events.
void members_online(Effects& out, const std::vector<tosk_protocol::RosterEntry>& roster) {
  for (const auto& e : roster) {
    out.push_back(relayed(e.nick.str(), WireEvent(WireEvent::LobbyMemberOnline{e.nick.str()})));
  }
}

// now_ms is the caller's clock, used for join times and for noting when a whois peer was seen.
// faults counts replies that lack an op id. out collects the effects in the order they are pushed.
struct ServerReducer {
  std::int64_t now_ms;
  state::RepeatedFaults& faults;
  Effects out;

  // These replies need no effect here.
  void operator()(server::Pong&&) {}
  void operator()(server::RendezvousOk&&) {}
  // Signals go to the tunnel manager before the reducer.
  void operator()(server::SignalRecv&&) {}

  // The code and text are read before m.value is moved into the relayed error. Every error reaches
  // the user. MailboxFull also fails the pending mailbox send, and NickClaim or NoNick also
  // rejects authentication.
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

  // On failure the error is copied into OpFailed before it is moved into the relayed copy, so both
  // get the full error.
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

  // last_seen counts as 0 unless the relay gave a LastSeenAt.
  void operator()(server::WhoisResult&& m) {
    const std::string key_text =
        m.peer_key ? fmt::format(" key {}", m.peer_key->to_hex()) : std::string(" key (no live session key)");
    const std::int64_t seen = m.last_seen.is<tosk_protocol::LastSeenAt>()
                                  ? m.last_seen.get_if<tosk_protocol::LastSeenAt>()->value
                                  : 0;
    const std::string text =
        fmt::format("{}: {} (last seen {}){}", m.nick.str(), m.online ? "online" : "offline", seen, key_text);
    // A copy of the first few, not the list cut short: a vector keeps its
    // capacity, and whatever holds the list (a registration for the offer
    // of a first contact, a waiting whois) would hold all of the relay's.
    if (m.device_keys.size() > max_listed_devices) {
      m.device_keys = std::vector<PeerKey>(m.device_keys.begin(),
                                           m.device_keys.begin() + static_cast<std::ptrdiff_t>(max_listed_devices));
    }
    std::vector<PeerKey> devices = m.device_keys;
    // With no device list, the live session key alone stands for the devices. Empty device_keys
    // and peer_key K give devices {K}, and NotePeerSeen records K at now_ms.
    if (devices.empty() && m.peer_key) devices.push_back(*m.peer_key);
    // The devices are noted before the waiter wakes: it may look them up at
    // once (a stranger's offer is admitted by them).
    if (!devices.empty()) {
      out.push_back(fx::NotePeerSeen{devices.front(), now_ms});
      out.push_back(fx::NotePeerDevices{m.nick.str(), devices, m.solicited});
    }
    // The waiter gets device_keys as sent (after the cap), without the fallback key added above.
    if (m.solicited) {
      out.push_back(fx::DeliverWhois{std::move(m.device_keys), *m.solicited, seen, m.peer_key, m.online,
                                     std::move(m.prekey)});
    }
    out.push_back(notice("whois", text));
  }

  // Without an op id there is no waiter to give the list to, so it is dropped after the warning.
  void operator()(server::BbsThreads&& m) {
    if (auto op = require_op_id(m.solicited, "BbsThreads", faults)) {
      out.push_back(fx::DeliverBbsThreads{std::move(m.threads), *op});
    }
  }

  void operator()(server::BbsThreadView&& m) {
    if (auto op = require_op_id(m.solicited, "BbsThreadView", faults)) {
      out.push_back(fx::DeliverBbsThread{std::move(m.thread), std::move(m.replies), *op});
    }
  }

  // An unsolicited post confirmation becomes a notice, for example "posted #17".
  void operator()(server::BbsPostOk&& m) {
    if (m.solicited) {
      out.push_back(fx::DeliverBbsPost{*m.solicited, m.id});
    } else {
      out.push_back(notice("bbs_ok", fmt::format("posted #{}", m.id)));
    }
  }

  void operator()(server::BbsNewThread&& m) {
    std::string from = m.thread.nick.str();
    out.push_back(inbound(std::move(from), WireEvent(WireEvent::BbsPost{std::move(m.thread)})));
  }

  void operator()(server::BbsNewReply&& m) {
    std::string from = m.reply.nick.str();
    out.push_back(inbound(std::move(from), WireEvent(WireEvent::BbsReply{std::move(m.reply)})));
  }

  // Both a balance query result and a pushed update take this path: state gets the u128 balance
  // and the user gets the event.
  void flux(tosk_protocol::Flux f) {
    out.push_back(fx::FluxBalance{f.as_u128()});
    out.push_back(relayed(std::string(), WireEvent(WireEvent::BbsFlux{std::move(f)})));
  }
  void operator()(server::BbsFluxResult&& m) { flux(std::move(m.flux)); }
  void operator()(server::BbsFluxUpdate&& m) { flux(std::move(m.flux)); }

  void operator()(server::RendezvousReserved&& m) {
    // The relay's message carries no capacity: a room holds ten.
    if (auto op = require_op_id(m.solicited, "RendezvousReserved", faults)) {
      out.push_back(fx::DeliverRendezvous{*op, m.hash, 10});
    }
  }

  // Peers past max_listed_members are cut off. Each peer left is touched, then the whole list
  // syncs the mesh, and only then is it delivered to a waiter, if there is one.
  void operator()(server::RendezvousPeers&& m) {
    if (m.peers.size() > max_listed_members) m.peers.resize(max_listed_members);
    for (const auto& p : m.peers) {
      out.push_back(fx::TouchRendezvousPeer{p.nick.str(), p.peer_key, p.registered_ts, m.hash});
    }
    out.push_back(fx::SyncMeshPeersFromRelay{m.peers, m.hash});
    if (m.solicited) out.push_back(fx::DeliverRendezvousPeers{std::move(m.peers), *m.solicited});
  }

  void operator()(server::RendezvousError&& m) {
    out.push_back(notice("rendezvous_error", fmt::format("rendezvous error: {}", tosk_protocol::as_str(m.code))));
  }

  // The same code text goes both to state and to the user's notice.
  void operator()(server::LobbyError&& m) {
    const std::string code(tosk_protocol::as_str(m.code));
    out.push_back(fx::NoteLobbyError{code});
    out.push_back(notice("lobby_error", fmt::format("lobby error: {}", code)));
  }

  // A DM pushed live has no mailbox id: std::nullopt and 0 stand where a mailbox item passes its
  // id twice.
  void operator()(server::RelayDmRecv&& m) {
    out.push_back(fx::RecvSealedDm{std::nullopt, m.from.str(), std::move(m.sealed), 0});
  }

  void operator()(server::RelayCastRecv&& m) { out.push_back(fx::RecvSealedCast{m.from.str(), std::move(m.sealed)}); }

  // Order: the state learns the roster, the user sees the roster, a notice and a reset, then one
  // online event per member, then the history lines replayed as ordinary lobby chat.
  void operator()(server::ThreadLobbyJoined&& m) {
    const std::int64_t t = m.thread_id;
    out.push_back(fx::ThreadLobbyJoined{m.roster, t});
    out.push_back(relayed(std::string(), wire_events::lobby_roster_wire_event(t, m.roster)));
    out.push_back(notice("lobby_joined", fmt::format("#{}: thread lobby ({} here)", t, m.roster.size())));
    out.push_back(relayed(std::string(), WireEvent(WireEvent::LobbyReset{pl::LobbyResetData{t}})));
    members_online(out, m.roster);
    for (auto& line : m.history) out.push_back(react_lobby_chat(std::move(line)));
  }

  // Unlike a thread lobby, joining a cohort lobby publishes no LobbyReset.
  void operator()(server::CohortLobbyJoined&& m) {
    const std::int64_t c = m.cohort_id;
    out.push_back(fx::CohortLobbyJoined{m.roster, c});
    out.push_back(relayed(std::string(), wire_events::cohort_lobby_roster_wire_event(c, m.roster)));
    out.push_back(notice("lobby_joined", fmt::format("c#{}: cohort lobby ({} here)", c, m.roster.size())));
    members_online(out, m.roster);
    for (auto& line : m.history) out.push_back(react_cohort_lobby_chat(std::move(line)));
  }

  void operator()(server::ThreadLobbyChat&& m) { out.push_back(react_lobby_chat(std::move(m.entry))); }
  void operator()(server::CohortLobbyChat&& m) { out.push_back(react_cohort_lobby_chat(std::move(m.entry))); }

  // Threads are labelled "#7" and cohorts "c#7", matching the chat line labels.
  void operator()(server::ThreadLobbyMemberAdded&& m) {
    member_added(out, fmt::format("#{}", m.thread_id), m.nick, now_ms);
  }
  void operator()(server::CohortLobbyMemberAdded&& m) {
    member_added(out, fmt::format("c#{}", m.cohort_id), m.nick, now_ms);
  }
  void operator()(server::ThreadLobbyMemberRemoved&& m) {
    member_removed(out, fmt::format("#{}", m.thread_id), m.nick);
  }
  void operator()(server::CohortLobbyMemberRemoved&& m) {
    member_removed(out, fmt::format("c#{}", m.cohort_id), m.nick);
  }

  // A closed thread lobby also publishes a reset; a closed cohort lobby does not.
  void operator()(server::ThreadLobbyClosed&& m) {
    out.push_back(fx::ThreadLobbyClosed{m.thread_id});
    out.push_back(notice("lobby_closed", fmt::format("thread #{} retired — lobby closed", m.thread_id)));
    out.push_back(relayed(std::string(), WireEvent(WireEvent::LobbyReset{pl::LobbyResetData{m.thread_id}})));
  }

  void operator()(server::CohortLobbyClosed&& m) {
    out.push_back(fx::CohortLobbyClosed{m.cohort_id});
    out.push_back(notice("lobby_closed",
                         fmt::format("cohort lobby c#{} closed (cohort deleted, or you were removed)", m.cohort_id)));
  }

  void operator()(server::RelayDmMailboxed&& m) { out.push_back(fx::DmMailboxed{m.to.str(), m.id}); }

  // A sealed item is acked later, after it is opened. A plain one is published at once and acked
  // in the same batch; its seconds become milliseconds (ts 5 gives 5000) and its mailbox id
  // doubles as msg_id.
  void operator()(server::MailboxItem&& m) {
    if (auto* sealed = m.payload.get_if<mailbox::Sealed>()) {
      // Acknowledged once opened, by the applier of the sealed DM.
      out.push_back(fx::RecvSealedDm{m.id, m.from.str(), std::move(sealed->value), m.id});
      return;
    }
    auto* plain = m.payload.get_if<mailbox::Plain>();
    pl::DmData dm;
    dm.from = m.from.str();
    dm.text = std::move(plain->value);
    dm.ts = m.ts * 1000;
    dm.msg_id = static_cast<std::uint64_t>(m.id);
    std::string from = dm.from;
    out.push_back(inbound(std::move(from), WireEvent(WireEvent::Dm{std::move(dm)})));
    out.push_back(fx::AckMailboxItem{m.id});
  }

  // One arrives for every file the relay stores for us: not worth a warning.
  // The relay's receipt for each file it keeps; nothing reads it, and one
  // arrives for every file sent through the relay, so it stays at debug.
  void operator()(server::RelayFileStored&& m) {
    const std::string other =
        fmt::format("RelayFileStored {{ to: \"{}\", id: {}, queued: {} }}", m.to.str(), m.id, m.queued);
    log::debug("unhandled new ServerMsg variant", {{"other", log::Debug{other}}});
  }

  // The blob id travels with the file: recv_sealed_file acks it only once the file is written or
  // refused, so the relay offers it again otherwise.
  void operator()(server::FileBlobItem&& m) {
    out.push_back(fx::RecvSealedFile{m.from.str(), std::move(m.sealed), m.id});
  }

  // Unlike the BBS replies, an unsolicited claim result is dropped without a warning.
  void operator()(server::ClaimResult&& m) {
    if (!m.solicited) return;
    std::optional<std::string> holder;
    if (m.holder) holder = m.holder->str();
    out.push_back(fx::DeliverClaim{std::move(m.key), std::move(holder), m.expires_ts, m.granted, *m.solicited});
  }

  void operator()(server::ClaimsResult&& m) {
    if (m.solicited) out.push_back(fx::DeliverClaims{std::move(m.claims), *m.solicited});
  }

  void operator()(server::CohortBoardNewThread&& m) {
    std::string from = m.thread.nick.str();
    out.push_back(inbound(std::move(from), WireEvent(WireEvent::CohortBoardPost{m.cohort_id, std::move(m.thread)})));
  }

  void operator()(server::CohortBoardNewReply&& m) {
    std::string from = m.reply.nick.str();
    out.push_back(inbound(std::move(from), WireEvent(WireEvent::CohortBoardReply{m.cohort_id, std::move(m.reply)})));
  }
};

}  // namespace

// Hands the id back unchanged. A missing one raises a warning whose text names the reply kind.
std::optional<OpId> require_op_id(std::optional<OpId> solicited, std::string_view kind,
                                  state::RepeatedFaults& faults) {
  // The kinds are literals, so the limit's table stays small.
  if (!solicited) faults.warn(fmt::format("{} reply missing solicited op_id", kind));
  return solicited;
}

Effect react_lobby_chat(tosk_protocol::ThreadChatEntry entry) {
  return lobby_line(fmt::format("#{}", entry.thread_id), entry.nick, std::move(entry.text), entry.ts);
}

Effect react_cohort_lobby_chat(tosk_protocol::CohortChatEntry entry) {
  return lobby_line(fmt::format("c#{}", entry.cohort_id), entry.nick, std::move(entry.text), entry.ts);
}

// The variant is moved into the visit, so each handler owns its message and may move fields out of
// it.
Effects react_server(tosk_protocol::signaling::ServerMsg msg, std::int64_t now_ms, state::RepeatedFaults& faults) {
  ServerReducer r{now_ms, faults, {}};
  std::visit([&r](auto&& m) { r(std::move(m)); }, std::move(msg.value));
  return std::move(r.out);
}

}  // namespace tosk_daemon::react
