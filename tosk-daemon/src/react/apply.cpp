#include "tosk_daemon/react/apply.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tosk_daemon/react/dm_once.h"
#include "tosk_daemon/react/relay_ack.h"
#include "tosk_daemon/react/room_effects.h"
#include "tosk_daemon/react/sealed_dm.h"
#include "tosk_daemon/react/sealed_file.h"
#include "tosk_daemon/state/room_reload.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::react {

namespace {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using namespace effect;
using state::DaemonState;
using tosk_protocol::signaling::ClientMsg;
using StatePtr = std::shared_ptr<DaemonState>;
namespace types = state::types;

// Rejoins every private room's rendezvous and publishes a prekey bundle of
// freshly minted one-time keys. Every sign-in does: the relay may have lost
// the last one (its restart, a drop) or never got it (a stop right after it
// was made), and without one every message to this device goes without the
// forward-secret layer. No key is offered twice: the relay may have handed
// any key of the last bundle to a sender already. Minting writes and syncs
// the pool file, so it runs on the blocking pool; openers take keys
// meanwhile. Only the answer to this daemon's own hello gets here, once per
// sign-in. Runs beside later effects; holds no lock across an await (the
// room keys are copied first).
rt::Task<void> hello_task(StatePtr st) {
  const tosk_protocol::PeerKey me = st->our_peer_key();
  const std::vector<tosk_protocol::RendezvousHash> rooms = st->rooms.mesh_keys();
  for (const auto& hash : rooms) {
    ClientMsg join(client::RendezvousJoin{hash, me});
    (void)co_await st->enqueue(std::move(join));
  }
  st->publish_room_list();
  // The job holds the vault, never the state: the pool outlives the
  // runtime, and the state must go with it (its channels belong to it). A
  // caller gone mid-wait leaves the job nothing dangling. The signing key
  // copy is wiped with the job.
  auto mint = [vault = st->prekeys, me, signing = st->room_signing_key()] { return vault->mint_bundle(me, signing); };
  auto minting = rt::run_blocking(std::move(mint));
  auto minted = co_await std::move(minting);
  if (!minted) {
    // The relay keeps handing out the last bundle, whose keys we hold.
    log::warn("no prekey bundle published", {{"error", minted.error().message()}});
    co_return;
  }
  ClientMsg bundle(client::PrekeyBundleMsg{std::move(*minted)});
  (void)co_await st->enqueue(std::move(bundle));
}

rt::Task<void> apply_hello_ack(StatePtr st, fx::HelloAck e) {
  // Only the answer to a hello of ours signs in: a relay repeating the
  // acknowledgement must not make the daemon mint and queue again each time.
  if (!st->auth.take_hello_ack()) {
    log::debug("ignoring a hello acknowledgement nobody asked for", {{"nick", e.nick}});
    co_return;
  }
  st->set_auth_status(state::types::auth_status::Authenticated{e.nick});
  log::info("relay hello ack", {{"nick", e.nick}});
  rt::spawn_detached(st->executor, hello_task(st), "relay hello task failed");
  co_return;
}

rt::Task<void> apply_nick_identify_failed(StatePtr st, fx::NickIdentifyFailed e) {
  // A newer identify still outstanding will bring the answer that counts.
  if (st->auth.take_identify_answer() > 1) co_return;
  st->set_auth_status(state::types::auth_status::Failed{std::move(e.message)});
}

rt::Task<void> apply_nick_accepted(StatePtr st, fx::NickAccepted e) {
  std::optional<std::string> nick = std::move(e.nick);
  const bool named_now = nick && st->cfg().nick != nick;
  if (nick) {
    // Memory only: the settings file is written by the sign-in commands.
    if (named_now) st->update_cfg([&](tosk_config::Config& c) { c.set_nick(*nick); });
  } else {
    nick = st->cfg().nick;
  }
  // Only the answer to the latest identify registers the device.
  if (st->auth.take_pending_hello() && nick) {
    ClientMsg hello(client::Hello{*nick, st->our_peer_key()});
    st->auth.note_hello_sent();
    (void)co_await st->enqueue(std::move(hello));
    ClientMsg sign(client::SignKey{st->our_signing_pubkey()});
    (void)co_await st->enqueue(std::move(sign));
  }
  // Start-up could not reload the rooms on disk without a nick: a daemon
  // that learns it from the relay reloads them now, after its hello.
  if (named_now) co_await rooms_sync::reload_rooms(st);
}

rt::Task<void> apply_op_failed(StatePtr st, fx::OpFailed e) {
  if (!e.error) {
    // Nothing to record: the waiter reads the closed channel as "relay_failed".
    if (!st->relay_copies.refused(e.op_id, cmd::CmdErr("relay_failed", "the relay refused the message"))) {
      st->pending_ops.drop(e.op_id.value);
    }
    co_await st->ack_op(e.op_id);
    co_return;
  }
  cmd::CmdErr err(tosk_protocol::as_str(e.error->code), std::move(e.error->msg));
  co_await st->fail_op(e.op_id, std::move(err));
}

rt::Task<void> apply_deliver_whois(StatePtr st, fx::DeliverWhois e) {
  // A whois whose command timed out goes silently; it is still acknowledged,
  // or it would be sent again after every reconnect.
  state::types::WhoisOpReply reply;
  reply.online = e.online;
  reply.last_seen = e.last_seen;
  reply.peer_key = e.peer_key;
  reply.device_keys = std::move(e.device_keys);
  reply.prekey = std::move(e.prekey);
  (void)co_await st->deliver_op_reply(e.op_id, std::move(reply));
}

// Hands `reply` to the operation's waiter. Every answered operation is
// acknowledged, also when nobody waits any more: left queued it would go out
// again after every reconnect and crowd live messages out of the outbox.
// Callers pass named values, never temporaries: g++ 12 destroys a temporary
// argument of a coroutine twice.
template <class T>
rt::Task<void> deliver(StatePtr st, OpId op, T reply, std::string_view label) {
  using Delivery = state::PendingOps::Delivery;
  const Delivery got = st->pending_ops.deliver_to<T>(op.value, std::move(reply));
  co_await st->ack_op(op);
  // A relay can answer any op id it likes, without end. The labels are
  // literals, so the limit's table stays small.
  if (got == Delivery::no_entry) {
    st->remote_faults.warn(fmt::format("{}: no pending op", label), {{"op_id", std::to_string(op.value)}});
  } else if (got == Delivery::wrong_type) {
    st->remote_faults.warn(fmt::format("{}: wrong reply type", label), {{"op_id", std::to_string(op.value)}});
  }
}

rt::Task<void> note_lobby_error(StatePtr st, fx::NoteLobbyError e) {
  const auto at = std::chrono::steady_clock::now();
  auto slot = co_await st->lobby_error.lock();
  *slot = state::LobbyError{std::move(e.code), at};
}

// Closes the active lobby when it is the one the relay closed.
rt::Task<void> close_lobby(StatePtr st, state::lobby::LobbyKind kind, std::int64_t id) {
  std::optional<std::int64_t> active;
  if (kind == state::lobby::LobbyKind::thread) {
    active = co_await st->lobby.current_thread();
  } else {
    active = co_await st->lobby.current_cohort();
  }
  if (!active || *active != id) co_return;
  const std::string key = state::lobby::lobby_convo(kind, id).key();
  co_await st->lobby.clear();
  st->backlog.clear(key);
  co_await st->clear_focus_if_room(key);
  co_await st->publish_current_lobby();
}

rt::Task<void> apply_lobby_member(StatePtr st, fx::LobbyMemberChanged e) {
  const bool changed = co_await st->lobby.note_member(e.lobby, std::move(e.nick), e.present, e.ts);
  if (changed) co_await st->publish_current_lobby();
}

// A peer forgets a chat line once it is acknowledged, so only a line held
// here (stored now, or a copy of it kept before) is: what was not stored
// stays with its sender, which sends it again, by the relay if need be. The
// tunnel's first acknowledgement also goes through the relay, so that the
// sender's daemon knows this device acknowledges what the relay brings.
rt::Task<void> ack_if_held(StatePtr st, std::string nick, std::uint64_t msg_id, state::Filing filed,
                           std::optional<tosk_protocol::PeerKey> key) {
  if (filed != state::Filing::stored && filed != state::Filing::duplicate) co_return;
  tosk_protocol::peer::PeerMessage ack(tosk_protocol::peer::msg::Ack{msg_id});
  (void)co_await transport::deliver_control_to(st, nick, std::move(ack));
  if (!key) co_return;
  auto showing = show_acknowledging(st, std::move(nick), *key, msg_id);
  co_await std::move(showing);
}

// Anyone can put an acknowledgement in a cast under any nick: only the
// device a message was sealed to, or the tunnel that carried it, ends it
// (the book matches the key), and only a message on its way is confirmed,
// once. A daemon that acknowledges over tunnels only never sends one
// through the relay: one that comes that way, from a device that speaks for
// its nick, shows that the device acknowledges relayed messages, whatever
// it names. Its later messages then get copies until it does.
rt::Task<void> apply_peer_ack(StatePtr st, fx::PeerAck e) {
  if (!e.key || !st->speaks_for(e.nick, *e.key)) {
    st->remote_faults.warn("acknowledgement from a key that does not speak for its nick ignored", {{"nick", e.nick}});
    co_return;
  }
  // Anyone may seal an acknowledgement from a key made for it: only a device
  // a message of ours went to under this nick teaches, and no device pushes
  // a contact's out of the set.
  if (e.transport == tosk_protocol::TransportKind::relay_sealed && st->acking_devices.may_learn(e.nick, *e.key) &&
      st->acking_devices.learn(*e.key, st->contact_devices())) {
    log::info("a device acknowledges relayed direct messages", {{"nick", e.nick}, {"device", e.key->to_hex()}});
  }
  const auto acked = st->outgoing.acknowledge(e.nick, *e.key, e.msg_id);
  if (!acked) {
    if (st->outgoing.find(e.nick, e.msg_id)) {
      st->remote_faults.warn("acknowledgement from a device the message was not sent to ignored",
                             {{"nick", e.nick}, {"key", e.key->to_hex()}});
    } else {
      log::debug("an acknowledgement named no message on its way", {{"nick", e.nick}});
    }
    co_return;
  }
  if (!acked->first) co_return;
  st->publish_delivery(e.nick, acked->ts, e.transport, acked->answered);
}

// One overload per effect; every one takes the state by value, so the
// coroutine frame owns its handle.
struct Applier {
  static rt::Task<void> run(StatePtr st, fx::PublishRelayed e) {
    st->publish_relayed(std::move(e.event), std::move(e.from), e.transport);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::PublishInbound e) {
    const auto* dm = e.event.get_if<tosk_protocol::wire::WireEvent::Dm>();
    const bool is_dm = dm != nullptr;
    std::string from = e.from;
    // Taken before the event moves on: a message not stored is told once.
    tosk_protocol::ByteArray<24> copy{};
    if (is_dm) copy = dm_copy_id(dm->value.ts, tosk_protocol::as_bytes(dm->value.text));
    state::Filing filed = state::Filing::not_filed;
    // A tunnel's copy of a message that also went through the relay is kept once.
    if (is_dm && e.key && e.transport == tosk_protocol::TransportKind::p2p) {
      filed = file_dm_once(*st, dm->value, e.transport, *e.key);
    } else {
      filed = st->publish_inbound(std::move(e.event), std::move(e.from), e.transport, e.key);
    }
    // Nothing delivers these again: the user must hear of a lost one.
    if (filed == state::Filing::failed && is_dm) st->note_unstored_dm(from, copy);
    if (e.ack) co_await ack_if_held(st, std::move(from), *e.ack, filed, e.key);
  }
  static rt::Task<void> run(StatePtr st, fx::NoteLobbyError e) { return note_lobby_error(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::PeerAck e) { return apply_peer_ack(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::DeliverRendezvous e) {
    types::RendezvousOpReply reply{e.hash, e.cap};
    return deliver(st, e.op_id, std::move(reply), "deliver_reserve");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverRendezvousPeers e) {
    types::RendezvousPeersOpReply reply{std::move(e.peers)};
    return deliver(st, e.op_id, std::move(reply), "deliver_lookup");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverBbsThread e) {
    types::BbsThreadOpReply reply{std::move(e.thread), std::move(e.replies)};
    return deliver(st, e.op_id, std::move(reply), "deliver_bbs_thread");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverBbsThreads e) {
    types::BbsThreadsOpReply reply{std::move(e.threads)};
    return deliver(st, e.op_id, std::move(reply), "deliver_bbs_threads");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverBbsPost e) {
    types::BbsPostOpReply reply{e.post_id};
    return deliver(st, e.op_id, std::move(reply), "deliver_bbs_post");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverClaim e) {
    types::ClaimOpReply reply{std::move(e.key), e.granted, std::move(e.holder), e.expires_ts};
    return deliver(st, e.op_id, std::move(reply), "deliver_claim");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverClaims e) {
    types::ClaimsOpReply reply{std::move(e.claims)};
    return deliver(st, e.op_id, std::move(reply), "deliver_claims");
  }
  static rt::Task<void> run(StatePtr st, fx::DeliverWhois e) { return apply_deliver_whois(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::ThreadLobbyJoined e) {
    types::LobbyJoinedOpReply joined{e.thread_id, std::move(e.roster)};
    return st->apply_lobby_join(state::lobby::LobbyKind::thread, std::move(joined));
  }
  static rt::Task<void> run(StatePtr st, fx::CohortLobbyJoined e) {
    types::LobbyJoinedOpReply joined{e.cohort_id, std::move(e.roster)};
    return st->apply_lobby_join(state::lobby::LobbyKind::cohort, std::move(joined));
  }
  static rt::Task<void> run(StatePtr st, fx::ThreadLobbyClosed e) {
    return close_lobby(st, state::lobby::LobbyKind::thread, e.thread_id);
  }
  static rt::Task<void> run(StatePtr st, fx::CohortLobbyClosed e) {
    return close_lobby(st, state::lobby::LobbyKind::cohort, e.cohort_id);
  }
  static rt::Task<void> run(StatePtr st, fx::LobbyMemberChanged e) { return apply_lobby_member(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::OpFailed e) { return apply_op_failed(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::TouchPeer e) {
    st->touch_peer(e.nick, e.key);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::NotePeerDevices e) {
    // A relay may push lists for any nick it likes, under any op id: only an
    // answer to a whois of ours still waiting, and a contact's list, are
    // worth keeping.
    const bool asked = e.solicited && st->pending_ops.awaits<types::WhoisOpReply>(e.solicited->value);
    if (!asked && !st->contacts.contains(e.nick)) co_return;
    st->note_peer_devices(e.nick, e.keys);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::NotePeerSeen e) {
    st->mark_seen(e.key, static_cast<std::uint64_t>(std::max<std::int64_t>(e.seen_ms, 0)));
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::TouchRendezvousPeer e) {
    // A relay can name any room: only the rosters of rooms held here count.
    if (!st->rooms.mesh_for(e.room)) co_return;
    st->touch_peer(e.nick, e.key);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::HelloAck e) { return apply_hello_ack(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::AuthRejected e) {
    st->set_auth_status(state::types::auth_status::Failed{std::move(e.message)});
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::NickIdentifyFailed e) { return apply_nick_identify_failed(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::NickAccepted e) { return apply_nick_accepted(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::OpSucceeded e) { return st->op_succeeded(e.op_id); }
  static rt::Task<void> run(StatePtr st, fx::FluxBalance e) {
    st->set_flux(e.balance);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::DmMailboxed e) {
    st->resolve_dm_mailboxed(e.to, e.id);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::DmMailboxFailed e) { return st->refuse_unnamed_copy(std::move(e.error)); }
  static rt::Task<void> run(StatePtr st, fx::RecvSealedDm e) { return recv_sealed_dm(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::RecvSealedFile e) { return recv_sealed_file(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::AckMailboxItem e) {
    ClientMsg ack(client::MailboxAck{e.id});
    (void)co_await st->enqueue(std::move(ack));
  }

  static rt::Task<void> run(StatePtr st, fx::SendPeerControl e) {
    (void)co_await transport::deliver_control_to(st, std::move(e.nick), std::move(e.msg));
  }
  static rt::Task<void> run(StatePtr st, fx::RemoveRoomPeer e) {
    if (auto mesh = st->rooms.mesh_for(e.room)) {
      auto held = co_await mesh->mu.lock();
      mesh->value.remove_peer(e.key);
    }
  }
  static rt::Task<void> run(StatePtr st, fx::SetRoomRoster e) {
    if (auto mesh = st->rooms.mesh_for(e.room)) {
      auto held = co_await mesh->mu.lock();
      mesh->value.set_roster(std::move(e.peers));
    }
  }
  static rt::Task<void> run(StatePtr st, fx::TeardownRoom e) {
    return st->teardown_room(state::hash_to_room_id(e.room), e.room);
  }
  static rt::Task<void> run(StatePtr st, fx::SyncMeshPeersFromRelay e) {
    return sync_mesh_peers_from_relay(st, std::move(e));
  }
  static rt::Task<void> run(StatePtr st, fx::MeshHeartbeat e) {
    st->touch_mesh_heartbeat(e.room, e.nick, e.ts);
    co_return;
  }
  static rt::Task<void> run(StatePtr st, fx::PublishMeshRoster e) { return publish_mesh_roster(st, e.room); }
  static rt::Task<void> run(StatePtr st, fx::RoomChat e) {
    std::string from = e.from;
    const std::optional<std::uint64_t> ack = e.ack;
    const state::Filing filed = publish_room_chat(*st, std::move(e));
    // A room line waits for no one's acknowledgement through the relay.
    if (ack) co_await ack_if_held(st, std::move(from), *ack, filed, std::nullopt);
  }
  static rt::Task<void> run(StatePtr st, fx::RecvSealedCast e) { return recv_sealed_cast(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::RecvRoomEvent e) { return rooms_sync::recv_event(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::RecvRoomHeads e) { return rooms_sync::recv_heads(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::RecvRoomWant e) { return rooms_sync::recv_want(st, std::move(e)); }
  static rt::Task<void> run(StatePtr st, fx::RecvRoomEvents e) { return rooms_sync::recv_events(st, std::move(e)); }
};

}  // namespace

rt::Task<void> apply_effect(StatePtr st, Effect e) {
  co_await std::visit([&st](auto& v) { return Applier::run(st, std::move(v)); }, static_cast<EffectVariant&>(e));
}

rt::Task<void> apply(StatePtr st, Effects effects) {
  for (auto& e : effects) co_await apply_effect(st, std::move(e));
}

}  // namespace tosk_daemon::react
