/*
 * Routes outgoing text and invitations. message() picks a target (the given one, else the focus,
 * else the active lobby), then sends lobby and cohort ids as relay lobby-say messages, peer nicks
 * as DMs through send_dm, and registry rooms as appended Message events fanned out to the mesh.
 * send_dm sets the timestamp and the wait clock, hands off to outgoing::send, and publishes a
 * system notice about the outcome through emit_dm_out. Invitations go sealed through the relay
 * when the dm_relay setting is on, otherwise over a live tunnel.
 */
#include "tosk_daemon/rooms/rooms_sync.h"
#include "tosk_daemon/handlers/send.h"

#include <fmt/format.h>

#include "tosk_daemon/handlers/contacts.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/transport/deliver.h"

namespace tosk_daemon::handlers {

namespace send {

namespace resp = tosk_protocol::resp;
namespace client = tosk_protocol::signaling::client;
namespace msg = tosk_protocol::peer::msg;
namespace pl = tosk_protocol::wire::payloads;
using dispatch::Outcome;
using relay_seal::SealError;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;
using tosk_protocol::Bytes;

// Room convos become ThreadLobbySay and cohorts become CohortLobbySay; any other convo yields
// nullopt, so message() goes on to the registry lookup.
std::optional<ClientMsg> lobby_say_msg(const tosk_protocol::Convo& convo, std::string text) {
  if (const auto* thread = convo.get_if<tosk_protocol::convo::Room>()) {
    return ClientMsg(client::ThreadLobbySay{thread->value, std::move(text)});
  }
  if (const auto* cohort = convo.get_if<tosk_protocol::convo::Cohort>()) {
    return ClientMsg(client::CohortLobbySay{cohort->value, std::move(text)});
  }
  return std::nullopt;
}

// Checked in order: the not_answered error, any other error, then the success kinds. The last
// branch labels every remaining success kind as mailboxed.
void emit_dm_out(DaemonState& st, const std::string& nick, const Outcome& result) {
  std::string code;
  std::string text;
  if (!result && result.error().code == "not_answered") {
    // Neither sent nor not sent: the next start sends it.
    code = "dm_kept";
    text = fmt::format("dm to {} is kept on disk and goes at the next start (the daemon stopped)", nick);
  } else if (!result) {
    code = "dm_not_sent";
    text = fmt::format("dm to {} was NOT sent: {}", nick, result.error().message);
  } else if (const auto* r = result->get_if<resp::SendResult>()) {
    // Delivered: told with its acknowledgement, right before its confirmation.
    if (!r->queued) return;
    code = "dm_queued";
    text = fmt::format("dm to {} on its way over a direct tunnel, not acknowledged yet", nick);
  } else if (const auto* r = result->get_if<resp::SendRelayed>()) {
    code = "dm_relayed";
    // kept decides which of the two texts is sent, retried until acknowledged or sent only once.
    text = r->kept ? fmt::format("dm to {} forwarded via the relay; kept and sent again until their daemon "
                                 "acknowledges it",
                                 nick)
                   : fmt::format("dm to {} forwarded via the relay once; not kept, so it is not sent again", nick);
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

cmd::CmdErr signed_out_err() {
  return cmd::CmdErr("auth_required", std::string(state::auth::not_signed_in_reason));
}

// No nick and nothing to sign in with. A daemon holding a token learns its
// nick from the relay, and meanwhile a tunnel can still carry a message.
bool signed_out(const DaemonState& st) { return !st.nick() && !st.relay_token(); }

}  // namespace

// A nonzero ts is kept as given, which is how message() passes the stamp it took at its start.
rt::Task<Outcome> send_dm(StatePtr st, std::string nick, std::string text, tosk_protocol::TimestampMs ts,
                          std::chrono::steady_clock::duration wait) {
  // The clocks of the wait for a tunnel start here, before any look-up.
  const auto sent_at = std::chrono::steady_clock::now();
  // Zero means no stamp was given, so a fresh one is taken from next_send_ts.
  if (ts == 0) ts = st->next_send_ts();
  auto sending = outgoing::send(st, nick, std::move(text), ts, sent_at, wait);
  Outcome result = co_await std::move(sending);
  emit_dm_out(*st, nick, result);
  co_return result;
}

// A focus is returned as a room or a peer by its own kind; without a focus the active lobby room
// is used, and without either the answer is no_focus.
rt::Task<std::expected<c::Target, cmd::CmdErr>> resolve_focus(StatePtr st) {
  if (auto focus = co_await st->focus.get()) {
    if (focus->is_room()) co_return c::Target::room(focus->text());
    co_return c::Target::peer(focus->text());
  }
  if (auto lobby = co_await st->lobby.active_room_id()) co_return c::Target::room(std::move(*lobby));
  co_return std::unexpected(cmd::CmdErr("no_focus", "no focused target"));
}

// Peers must pass Nick::try_new and come back normalised with peer set; rooms must have a registry
// entry and come back as typed.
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
  // Taken before the focus lookup is awaited, so a DM's stamp follows the order in which commands
  // started.
  const tosk_protocol::TimestampMs started = st->next_send_ts();
  if (!target) {
    auto focused = co_await resolve_focus(st);
    if (!focused) co_return std::unexpected(std::move(focused.error()));
    target = std::move(*focused);
  }
  if (!target->is_peer()) {
    if (auto convo = tosk_protocol::Convo::parse_room_id(target->text())) {
      if (auto say = lobby_say_msg(*convo, text)) {
        // The sign-in check runs only once the id is known to be a lobby or cohort; other room ids
        // never need it.
        if (signed_out(*st)) co_return std::unexpected(signed_out_err());
        (void)co_await st->enqueue(std::move(*say));
        std::uint64_t delivered = 0;
        // Only the active lobby's roster is counted, minus one for ourselves: 4 members give 3, an
        // empty roster gives 0, and any other lobby reports 0.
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
    // Any refusal from refuse_if_damaged is returned before the DM is sent.
    if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
    std::string nick = resolved->text;
    auto sending = send_dm(st, std::move(nick), std::move(text), started);
    co_return co_await std::move(sending);
  }
  std::uint64_t delivered = 0;
  // A registry room without a mesh hash appends nothing, yet still reports success with 0
  // delivered.
  if (const auto hash = st->rooms.room_id_to_hash(resolved->text)) {
    tosk_protocol::RoomEventKind line(tosk_protocol::room_event_kind::Message{std::move(text)});
    delivered = co_await rooms_sync::append_and_fanout(st, *hash, std::move(line));
  }
  co_return tosk_protocol::CmdResponse(resp::SendResult{delivered, false, 0});
}

// Encodes a chat-mode RoomInviteBody and seals it for nick on the Invite channel. GrantRejected
// maps to the forged-grant error and every other seal failure to no_key, and a sealed fan is
// handed to relay_once once.
rt::Task<Outcome> relay_invite(StatePtr st, std::string nick, tosk_protocol::RendezvousHash hash,
                               std::chrono::steady_clock::duration wait) {
  tosk_protocol::RoomInviteBody body{hash, tosk_protocol::ChatMode::Chat, std::nullopt};
  Bytes encoded = tosk_protocol::encode(body);
  auto fan = co_await relay_seal::seal_fan(st, nick, std::move(encoded), tosk_protocol::SealedChannel::Invite);
  if (!fan) {
    if (fan.error() == SealError::GrantRejected) co_return std::unexpected(forged_grant_err(nick, "invite"));
    co_return std::unexpected(outgoing::no_key_err(nick, "invite"));
  }
  auto relaying = outgoing::relay_once(st, nick, std::move(*fan), wait);
  co_return co_await std::move(relaying);
}

// Needs no damaged contacts state and a known own nick; the tunnel path counts only sent_live as
// success.
rt::Task<Outcome> send_invite(StatePtr st, std::string nick, tosk_protocol::RendezvousHash hash) {
  if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
  auto me = st->our_nick();
  if (!me) co_return std::unexpected(std::move(me.error()));
  // A nick that fails validation is not refused here; it goes on as typed.
  if (auto n = tosk_protocol::Nick::try_new(nick)) nick = n->str();
  tosk_protocol::peer::PeerMessage invite(msg::RoomInvite{hash, tosk_protocol::ChatMode::Chat, *me, std::nullopt});
  // A peer acknowledges no invitation it gets over a tunnel, so a tunnel
  // cannot tell whether it arrived; the relay answers for the sealed copy.
  // Without relaying, an established tunnel is the best there is.
  if (st->cfg().dm_relay) co_return co_await relay_invite(st, nick, hash);
  const transport::Outcome out = co_await transport::deliver_to_with(st, nick, std::move(invite), false, false);
  // Reports one recipient, the invited peer.
  if (out == transport::sent_live) co_return tosk_protocol::CmdResponse(resp::SendResult{1, false, 0});
  co_return std::unexpected(outgoing::unreachable_err(nick, "invite"));
}

}  // namespace send

// The Send command with no target falls back to the focus in message().
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Send cmd) {
  return send::message(std::move(st), std::move(cmd.target), std::move(cmd.text));
}

}  // namespace tosk_daemon::handlers
