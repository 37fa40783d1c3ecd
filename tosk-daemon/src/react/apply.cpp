#include "tosk_daemon/react/apply.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::react {

namespace {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
using namespace effect;
using state::DaemonState;
using tosk_protocol::signaling::ClientMsg;
using StatePtr = std::shared_ptr<DaemonState>;

// Rejoins every private room's rendezvous and publishes a fresh prekey
// bundle. Runs beside later effects; holds no lock across an await (the room
// keys are copied first).
rt::Task<void> hello_task(StatePtr st) {
  const tosk_protocol::PeerKey me = st->our_peer_key();
  const std::vector<tosk_protocol::RendezvousHash> rooms = st->rooms.mesh_keys();
  for (const auto& hash : rooms) {
    ClientMsg join(client::RendezvousJoin{hash, me});
    (void)co_await st->enqueue(std::move(join));
  }
  st->publish_room_list();
  ClientMsg bundle;
  {
    // The signing key copy is wiped when this scope ends.
    const auto signing = st->room_signing_key();
    bundle = ClientMsg(client::PrekeyBundleMsg{st->prekeys->mint_bundle(me, signing)});
  }
  (void)co_await st->enqueue(std::move(bundle));
}

rt::Task<void> apply_hello_ack(StatePtr st, fx::HelloAck e) {
  st->auth.set_status(state::types::auth_status::Authenticated{e.nick});
  st->publish_auth_status();
  log::info("relay hello ack", {{"nick", e.nick}});
  asio::co_spawn(st->executor, hello_task(st), [](std::exception_ptr ex) {
    if (ex) log::error("relay hello task failed", {{"fault", "invariant"}});
  });
  co_return;
}

rt::Task<void> apply_nick_identify_failed(StatePtr st, fx::NickIdentifyFailed e) {
  // A newer identify still outstanding will bring the answer that counts.
  if (st->auth.take_identify_answer() > 1) co_return;
  st->auth.set_failed(std::move(e.message));
  st->publish_auth_status();
}

rt::Task<void> apply_nick_accepted(StatePtr st, fx::NickAccepted e) {
  std::optional<std::string> nick = std::move(e.nick);
  if (nick) {
    // Memory only: the settings file is written by the sign-in commands.
    if (st->cfg().nick != nick) st->update_cfg([&](tosk_config::Config& c) { c.set_nick(*nick); });
  } else {
    nick = st->cfg().nick;
  }
  // Only the answer to the latest identify registers the device.
  if (!st->auth.take_pending_hello() || !nick) co_return;
  ClientMsg hello(client::Hello{*nick, st->our_peer_key()});
  (void)co_await st->enqueue(std::move(hello));
  ClientMsg sign(client::SignKey{st->our_signing_pubkey()});
  (void)co_await st->enqueue(std::move(sign));
}

rt::Task<void> apply_op_failed(StatePtr st, fx::OpFailed e) {
  if (!e.error) {
    // Nothing to record: the waiter reads the closed channel as "relay_failed".
    st->pending_ops.drop(e.op_id.value);
    co_await st->ack_op(e.op_id);
    co_return;
  }
  cmd::CmdErr err(tosk_protocol::as_str(e.error->code), std::move(e.error->msg));
  co_await st->fail_op(e.op_id, std::move(err));
}

rt::Task<void> apply_deliver_whois(StatePtr st, fx::DeliverWhois e) {
  // Acknowledged even when nobody waits (the command timed out): an
  // unacknowledged whois would be sent again after every reconnect.
  state::types::WhoisOpReply reply;
  reply.online = e.online;
  reply.last_seen = e.last_seen;
  reply.peer_key = e.peer_key;
  reply.device_keys = std::move(e.device_keys);
  reply.prekey = std::move(e.prekey);
  (void)co_await st->deliver_op_reply(e.op_id, std::move(reply));
}

}  // namespace

rt::Task<void> apply_effect(StatePtr st, Effect e) {
  if (auto* p = std::get_if<fx::PublishRelayed>(&e)) {
    st->publish_relayed(std::move(p->event), std::move(p->from), p->transport);
  } else if (auto* p = std::get_if<fx::DeliverWhois>(&e)) {
    co_await apply_deliver_whois(st, std::move(*p));
  } else if (auto* p = std::get_if<fx::OpFailed>(&e)) {
    co_await apply_op_failed(st, std::move(*p));
  } else if (auto* p = std::get_if<fx::NotePeerDevices>(&e)) {
    st->note_peer_devices(p->nick, p->keys);
  } else if (auto* p = std::get_if<fx::NotePeerSeen>(&e)) {
    st->last_seen.insert(p->key, static_cast<std::uint64_t>(std::max<std::int64_t>(p->seen_ms, 0)));
  } else if (auto* p = std::get_if<fx::HelloAck>(&e)) {
    co_await apply_hello_ack(st, std::move(*p));
  } else if (auto* p = std::get_if<fx::AuthRejected>(&e)) {
    st->auth.set_failed(std::move(p->message));
    st->publish_auth_status();
  } else if (auto* p = std::get_if<fx::NickIdentifyFailed>(&e)) {
    co_await apply_nick_identify_failed(st, std::move(*p));
  } else if (auto* p = std::get_if<fx::NickAccepted>(&e)) {
    co_await apply_nick_accepted(st, std::move(*p));
  } else if (auto* p = std::get_if<fx::OpSucceeded>(&e)) {
    co_await st->ack_op(p->op_id);
  } else if (auto* p = std::get_if<fx::DmMailboxFailed>(&e)) {
    (void)st->fail_sole_dm_mailbox_waiter(std::move(p->error));
  }
}

rt::Task<void> apply(StatePtr st, Effects effects) {
  for (auto& e : effects) co_await apply_effect(st, std::move(e));
}

}  // namespace tosk_daemon::react
