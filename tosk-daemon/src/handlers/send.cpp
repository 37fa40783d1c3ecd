#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/handlers/send.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "tosk_daemon/handlers/contacts.h"
#include "tosk_daemon/tunnel/outgoing_dms.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_daemon/tunnel/awaiting_ack.h"
#include "tosk_daemon/tunnel/relay_receipt.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::handlers {

namespace send {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
namespace msg = tosk_protocol::peer::msg;
namespace pl = tosk_protocol::wire::payloads;
using dispatch::Outcome;
using relay_seal::Presence;
using relay_seal::SealedFan;
using relay_seal::SealError;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;
using FanResult = std::expected<SealedFan, SealError>;
using tosk_protocol::Bytes;

cmd::CmdErr forged_grant_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("prekey_grant_rejected",
                     fmt::format("the relay offered a prekey bundle for {} that is not signed by their device's key "
                                 "— {} NOT sent. This is not an offline peer: sending anyway would have dropped "
                                 "forward secrecy for a message the relay keeps for 30 days.",
                                 nick, item));
}

std::string mailbox_timeout_msg(const std::string& nick, long seconds) {
  return fmt::format("{} is offline and the relay did not confirm queueing within {}s — not sent. If {} has blocked "
                     "you, has quiet mode on, or is not known to this relay, the relay reports all three as this "
                     "same generic error by design; they cannot be told apart from here.",
                     nick, seconds, nick);
}

std::vector<ClientMsg> fan_to_msgs(const std::string& nick,
                                   std::vector<std::pair<tosk_protocol::PeerKey, tosk_protocol::SealedDm>> envelopes) {
  std::vector<ClientMsg> out;
  out.reserve(envelopes.size());
  for (auto& [device, sealed] : envelopes) {
    out.emplace_back(client::RelayDmToDevice{nick, device, std::move(sealed)});
  }
  return out;
}

std::optional<ClientMsg> lobby_say_msg(const tosk_protocol::Convo& convo, std::string text) {
  if (const auto* thread = convo.get_if<tosk_protocol::convo::Room>()) {
    return ClientMsg(client::ThreadLobbySay{thread->value, std::move(text)});
  }
  if (const auto* cohort = convo.get_if<tosk_protocol::convo::Cohort>()) {
    return ClientMsg(client::CohortLobbySay{cohort->value, std::move(text)});
  }
  return std::nullopt;
}

void emit_dm_out(DaemonState& st, const std::string& nick, const Outcome& result) {
  std::string code;
  std::string text;
  if (!result) {
    code = "dm_not_sent";
    text = fmt::format("dm to {} was NOT sent: {}", nick, result.error().message);
  } else if (const auto* r = result->get_if<resp::SendResult>()) {
    code = r->queued ? "dm_queued" : "dm_sent";
    text = r->queued ? fmt::format("dm to {} on its way over a direct tunnel, not acknowledged yet", nick)
                     : fmt::format("dm to {} delivered (p2p)", nick);
  } else if (result->is<resp::SendRelayed>()) {
    code = "dm_relayed";
    text = fmt::format("dm to {} forwarded via the relay", nick);
  } else if (result->is<resp::SendRelayUnconfirmed>()) {
    code = "dm_relay_unconfirmed";
    text = fmt::format("dm to {} handed to the relay; delivery unconfirmed", nick);
  } else {
    code = "dm_mailboxed";
    text = fmt::format("dm to {} queued at the relay (they are offline)", nick);
  }
  st.publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

namespace {

using MailboxOrAcks = std::variant<std::optional<state::DmMailboxResult>, std::monostate>;

// Whichever the relay says first: that it held a copy for the offline
// recipient, or that it took every copy (delivered live: the recipient came
// back between the whois and the send).
rt::Task<MailboxOrAcks> mailbox_or_acks(StatePtr st, rt::Oneshot<state::DmMailboxResult>::Receiver rx,
                                        std::shared_ptr<state::AckTally> tally) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto confirming = rx.recv();
  auto collecting = state::collect_acks(st, tally);
  co_return co_await (std::move(confirming) || std::move(collecting));
}

cmd::CmdErr refused_err(const std::string& nick, const cmd::CmdErr& why) {
  return cmd::CmdErr(why.code, fmt::format("the relay refused the message to {} — not sent: {}", nick, why.message));
}

}  // namespace

rt::Task<Outcome> relay_mailbox_send(StatePtr st, std::string nick, std::vector<ClientMsg> msgs,
                                     std::chrono::steady_clock::duration wait, std::optional<state::RelayedDm> dm) {
  auto waiter = st->register_dm_mailbox_waiter(nick, msgs.size(), wait);
  auto queuing = state::enqueue_all_acked(st, std::move(msgs));
  auto tally = co_await std::move(queuing);
  const auto until = std::chrono::steady_clock::now() + wait;
  auto racing = mailbox_or_acks(st, waiter.rx, tally);
  auto got = co_await rt::with_timeout(std::move(racing), wait);
  if (got && got->index() == 0) {
    auto& answer = std::get<0>(*got);
    if (answer && !*answer) co_return std::unexpected(std::move(answer->error()));
    if (answer) {
      // The mailbox keeps it until their device filed it.
      outgoing::retire_when_answered(st, tally, dm ? dm->spool_key : std::string());
      co_return tosk_protocol::CmdResponse(resp::SendMailboxed{**answer});
    }
    // The waiter went without an answer: the relay's results still count.
    auto collecting = state::collect_acks(st, tally);
    (void)co_await rt::with_timeout(std::move(collecting), std::max(until - std::chrono::steady_clock::now(),
                                                                    std::chrono::steady_clock::duration::zero()));
  }
  st->clear_dm_mailbox_waiter(nick, waiter.ticket);
  // Taken, but not into the mailbox: pushed live to a recipient who came
  // back meanwhile, with no receipt of the relay's own.
  if (tally->accepted > 0) {
    if (dm) tunnel::await_receipt(st, nick, std::move(*dm));
    co_return tosk_protocol::CmdResponse(resp::SendRelayed{1, true});
  }
  if (tally->done()) co_return std::unexpected(refused_err(nick, *tally->refusal));
  // "Not sent" must hold: what the relay never saw is taken back, all of it
  // or none.
  std::vector<tosk_protocol::signaling::OpId> unanswered;
  for (std::size_t i = tally->next; i < tally->ops.size(); ++i) unanswered.push_back(tally->ops[i].op);
  if (co_await st->outbox->withdraw_all(unanswered)) {
    for (const auto& op : unanswered) (void)st->pending_ops.drop(op.value);
    co_return std::unexpected(cmd::CmdErr("peer_offline", mailbox_timeout_msg(nick, 5)));
  }
  // Written and not answered: it may well arrive, so it stays on its way.
  if (dm) tunnel::await_receipt(st, nick, std::move(*dm));
  co_return tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{});
}

namespace {

// Sends a sealed fan by what the relay said of the recipient, and answers
// once the relay took it (or the wait ran out: "unconfirmed"). A direct
// message `dm` then waits for its receipt, on disk.
rt::Task<Outcome> relay_fan(StatePtr st, std::string nick, SealedFan fan, std::chrono::steady_clock::duration wait,
                            std::optional<state::RelayedDm> dm) {
  auto msgs = fan_to_msgs(nick, std::move(fan.envelopes));
  if (fan.presence == Presence::offline) {
    co_return co_await relay_mailbox_send(st, nick, std::move(msgs), wait, std::move(dm));
  }
  // Waiting before its copies go: the recipient's acknowledgement cannot
  // beat it.
  const tosk_protocol::TimestampMs sent_ts = dm ? dm->sent_ts : 0;
  if (dm) tunnel::await_receipt(st, nick, std::move(*dm));
  auto queuing = state::enqueue_all_acked(st, std::move(msgs));
  auto tally = co_await std::move(queuing);
  auto collecting = state::collect_acks(st, tally);
  (void)co_await rt::with_timeout(std::move(collecting), wait);
  if (tally->accepted > 0) co_return tosk_protocol::CmdResponse(resp::SendRelayed{1, true});
  if (tally->done()) {
    // Not sent: nothing waits for it (the caller removes its file).
    if (sent_ts != 0) (void)tunnel::stop_awaiting(*st, nick, sent_ts);
    co_return std::unexpected(refused_err(nick, *tally->refusal));
  }
  co_return tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{});
}

cmd::CmdErr signed_out_err() {
  return cmd::CmdErr("auth_required", std::string(state::auth::not_signed_in_reason));
}

// No nick and nothing to sign in with. A daemon holding a token learns its
// nick from the relay, and meanwhile a tunnel can still carry a message.
bool signed_out(const DaemonState& st) { return !st.nick() && !st.relay_token(); }

cmd::CmdErr no_key_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("no_peer_key",
                     fmt::format("could not reach {} directly and no encryption key is known for them (they may be "
                                 "offline) — {} not sent rather than relaying it in the clear",
                                 nick, item));
}

cmd::CmdErr unreachable_err(const std::string& nick, std::string_view item) {
  return cmd::CmdErr("p2p_unreachable",
                     fmt::format("could not reach {} directly and DM relay is off — {} not sent", nick, item));
}

// The relay step after direct delivery failed. `early` is the fan the
// offline check made: when no tunnel was even tried it is reused, so one DM
// costs one whois and one one-time prekey.
rt::Task<Outcome> relay_or_reject(StatePtr st, std::string nick, std::string text, bool dm_relay,
                                  std::optional<FanResult> early, std::chrono::steady_clock::duration wait,
                                  state::RelayedDm dm) {
  if (!dm_relay) co_return std::unexpected(unreachable_err(nick, "message"));
  // Coroutine results and arguments stay named: g++ 12 mishandles
  // temporaries around co_await.
  FanResult fan = std::unexpected(SealError::NoKeys);
  if (early) {
    fan = std::move(*early);
  } else {
    fan = co_await relay_seal::seal_dm_fan(st, nick, text, dm.sent_ts);
  }
  if (!fan) {
    if (fan.error() == SealError::GrantRejected) co_return std::unexpected(forged_grant_err(nick, "message"));
    co_return std::unexpected(no_key_err(nick, "message"));
  }
  co_return co_await relay_fan(st, nick, std::move(*fan), wait, std::move(dm));
}

// `spool_key` names the message's file among the outgoing ones (empty when
// it could not be written); every answer but an error leaves it to whoever
// finishes the message.
rt::Task<Outcome> deliver_dm(StatePtr st, std::string nick, std::string text, std::uint64_t msg_id,
                             tosk_protocol::peer::PeerMessage chat, std::chrono::steady_clock::duration wait,
                             tosk_protocol::TimestampMs ts, std::string spool_key,
                             std::chrono::steady_clock::time_point sent_at) {
  const bool dm_relay = st->cfg().dm_relay;
  std::optional<FanResult> early;
  if (dm_relay && !transport::has_live_tunnel(*st, nick)) {
    FanResult fan = co_await relay_seal::seal_dm_fan(st, nick, text, ts);
    if (fan && fan->presence == Presence::offline) {
      auto msgs = fan_to_msgs(nick, std::move(fan->envelopes));
      std::optional<state::RelayedDm> dm = state::RelayedDm{msg_id, text, ts, std::move(spool_key)};
      co_return co_await relay_mailbox_send(st, nick, std::move(msgs), wait, std::move(dm));
    }
    if (!fan && fan.error() == SealError::GrantRejected) co_return std::unexpected(forged_grant_err(nick, "message"));
    early = std::move(fan);
  }
  // Without a tunnel manager or a key no tunnel is tried, nor for a peer
  // the tunnels failed to reach lately: the fan just made still stands.
  const bool no_attempt = !st->tunnels.is_set() || !st->peer_key_for_nick(nick) || tunnel::relay_first(*st, nick);
  if (!no_attempt) early.reset();

  // Kept, in memory and on disk, until the peer acknowledges it or the
  // relay takes it instead; without relaying it may not wait for a tunnel.
  auto handing = tunnel::hand_to_tunnel(st, nick, std::move(chat), state::PendingDm{msg_id, text, ts, spool_key},
                                        dm_relay, sent_at);
  const tunnel::HandOff handed = co_await std::move(handing);
  if (handed.out == transport::sent_live) {
    // "Delivered" is the peer's word; a tunnel's round trip is milliseconds.
    auto confirming = tunnel::acked_within(st, handed.acked, tunnel::delivered_wait);
    const bool delivered = co_await std::move(confirming);
    co_return tosk_protocol::CmdResponse(resp::SendResult{1, !delivered, msg_id});
  }
  if (handed.out == transport::queued_for_tunnel) {
    co_return tosk_protocol::CmdResponse(resp::SendResult{1, true, msg_id});
  }
  state::RelayedDm dm{msg_id, text, ts, std::move(spool_key)};
  co_return co_await relay_or_reject(st, nick, text, dm_relay, std::move(early), wait, std::move(dm));
}

}  // namespace

rt::Task<Outcome> send_dm(StatePtr st, std::string nick, std::string text, std::uint64_t msg_id,
                          tosk_protocol::peer::PeerMessage chat, std::chrono::steady_clock::duration wait) {
  // The clocks of the wait for a tunnel start here, before any look-up.
  const auto sent_at = std::chrono::steady_clock::now();
  tosk_protocol::TimestampMs ts = 0;
  if (const auto* c = chat.get_if<msg::Chat>()) ts = c->timestamp;
  if (ts == 0) ts = st->next_send_ts();
  // On disk before anything can go: a stop or a crash from here on finds
  // the message again.
  std::string spool_key = outgoing::keep(*st, nick, text, ts);
  Outcome result =
      co_await deliver_dm(st, nick, std::move(text), msg_id, std::move(chat), wait, ts, spool_key, sent_at);
  if (!result) st->outgoing_dms.remove(spool_key);
  emit_dm_out(*st, nick, result);
  co_return result;
}

rt::Task<std::expected<c::Target, cmd::CmdErr>> resolve_focus(StatePtr st) {
  if (auto focus = co_await st->focus.get()) {
    if (focus->is_room()) co_return c::Target::room(focus->text());
    co_return c::Target::peer(focus->text());
  }
  if (auto lobby = co_await st->lobby.active_room_id()) co_return c::Target::room(std::move(*lobby));
  co_return std::unexpected(cmd::CmdErr("no_focus", "no focused target"));
}

std::expected<Resolved, cmd::CmdErr> resolve_target(const DaemonState& st, const c::Target& target) {
  if (target.is_peer()) {
    auto nick = tosk_protocol::Nick::try_new(target.text());
    if (!nick) {
      return std::unexpected(cmd::CmdErr(
          "bad_nick", fmt::format("`{}` is not a valid nick: {}", target.text(), tosk_protocol::display(nick.error()))));
    }
    // Normalised: the relay, the recipient's addressing check and the
    // mailbox confirmations all name the nick in its stored form.
    return Resolved{true, nick->str()};
  }
  if (!st.rooms.entry(target.text())) return std::unexpected(cmd::CmdErr("no_room", "room not found locally"));
  return Resolved{false, target.text()};
}

rt::Task<Outcome> message(StatePtr st, std::optional<c::Target> target, std::string text) {
  const tosk_protocol::TimestampMs started = st->next_send_ts();
  if (!target) {
    auto focused = co_await resolve_focus(st);
    if (!focused) co_return std::unexpected(std::move(focused.error()));
    target = std::move(*focused);
  }
  if (!target->is_peer()) {
    if (auto convo = tosk_protocol::Convo::parse_room_id(target->text())) {
      if (auto say = lobby_say_msg(*convo, text)) {
        if (signed_out(*st)) co_return std::unexpected(signed_out_err());
        (void)co_await st->enqueue(std::move(*say));
        std::uint64_t delivered = 0;
        if (auto active = co_await st->lobby.active_entry(); active && active->id == target->text()) {
          delivered = active->members.empty() ? 0 : active->members.size() - 1;
        }
        co_return tosk_protocol::CmdResponse(resp::SendRelayed{delivered, true});
      }
    }
  }
  auto resolved = resolve_target(*st, *target);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (resolved->peer) {
    // Signed out, the relay would carry it for nobody: refuse before sealing.
    if (signed_out(*st)) co_return std::unexpected(signed_out_err());
    if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
    const std::uint64_t msg_id = st->next_msg_id.fetch_add(1, std::memory_order_relaxed);
    tosk_protocol::peer::PeerMessage chat(msg::Chat{tosk_protocol::peer::WireRoom{}, text, started, msg_id});
    std::string nick = resolved->text;
    co_return co_await send_dm(st, std::move(nick), std::move(text), msg_id, std::move(chat));
  }
  std::uint64_t delivered = 0;
  if (const auto hash = st->rooms.room_id_to_hash(resolved->text)) {
    tosk_protocol::RoomEventKind line(tosk_protocol::room_event_kind::Message{std::move(text)});
    delivered = co_await rooms_sync::append_and_fanout(st, *hash, std::move(line));
  }
  co_return tosk_protocol::CmdResponse(resp::SendResult{delivered, false, 0});
}

rt::Task<Outcome> relay_invite(StatePtr st, std::string nick, tosk_protocol::RendezvousHash hash,
                               std::chrono::steady_clock::duration wait) {
  tosk_protocol::RoomInviteBody body{hash, tosk_protocol::ChatMode::Chat, std::nullopt};
  Bytes encoded = tosk_protocol::encode(body);
  auto fan = co_await relay_seal::seal_fan(st, nick, std::move(encoded), tosk_protocol::SealedChannel::Invite);
  if (!fan) {
    if (fan.error() == SealError::GrantRejected) co_return std::unexpected(forged_grant_err(nick, "invite"));
    co_return std::unexpected(no_key_err(nick, "invite"));
  }
  std::optional<state::RelayedDm> no_dm;
  co_return co_await relay_fan(st, nick, std::move(*fan), wait, std::move(no_dm));
}

rt::Task<Outcome> send_invite(StatePtr st, std::string nick, tosk_protocol::RendezvousHash hash) {
  if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
  auto me = st->our_nick();
  if (!me) co_return std::unexpected(std::move(me.error()));
  if (auto n = tosk_protocol::Nick::try_new(nick)) nick = n->str();
  tosk_protocol::peer::PeerMessage invite(msg::RoomInvite{hash, tosk_protocol::ChatMode::Chat, *me, std::nullopt});
  // A peer acknowledges no invitation it gets over a tunnel, so a tunnel
  // cannot tell whether it arrived; the relay answers for the sealed copy.
  // Without relaying, an established tunnel is the best there is.
  if (st->cfg().dm_relay) co_return co_await relay_invite(st, nick, hash);
  const transport::Outcome out = co_await transport::deliver_to_with(st, nick, std::move(invite), false, false);
  if (out == transport::sent_live) co_return tosk_protocol::CmdResponse(resp::SendResult{1, false, 0});
  co_return std::unexpected(unreachable_err(nick, "invite"));
}

}  // namespace send

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Send cmd) {
  return send::message(std::move(st), std::move(cmd.target), std::move(cmd.text));
}

}  // namespace tosk_daemon::handlers
