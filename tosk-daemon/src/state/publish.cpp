// Every client event leaves the daemon here: into its conversation's backlog
// (chat kinds only), then on the record broadcast, then on the live event
// broadcast. Sending never waits; a slow client loses events instead.
#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_view/convo.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {
using tosk_view::convo::convo_of;
using tosk_view::convo::is_chat;

namespace {

// Returns the conversation key, or nullopt when convo_of finds no conversation for the event. The
// record then carries no key, and broadcast_locked keeps it out of the backlog.
std::optional<std::string> key_of(const WireEvent& event) {
  auto c = convo_of(event);
  if (!c) return std::nullopt;
  return c->key();
}

}  // namespace

// Takes publish_mu_ so that the backlog push and both sends for one record never interleave with
// another record's. Callers that already hold the mutex use broadcast_locked.
void DaemonState::broadcast(EventRecord record) {
  std::lock_guard lock(publish_mu_);
  broadcast_locked(std::move(record));
}

void DaemonState::broadcast_locked(EventRecord record) {
  // The gate needs both: a file result stored under a direct conversation has
  // a key but no chat kind, and is not kept.
  if (record.convo && is_chat(record.event)) backlog.push(*record.convo, record);
  // The event is copied into a shared const object before the record is moved into records.send,
  // because the record, and its event with it, is gone after the move.
  auto event = std::make_shared<const WireEvent>(record.event);
  records.send(std::move(record));
  // A zero return is only logged at debug level. The event is not retried, so subscribers that
  // lagged never see it.
  if (events->send_shared(std::move(event)) == 0) {
    tosk_protocol::log::debug("event publish dropped (no subscribers or lagged)",
                              {{"e", "no receivers"}});
  }
}

void DaemonState::publish_own(WireEvent event) {
  auto key = key_of(event);
  auto rec = EventRecord::local(std::move(event), tosk_protocol::now_ms());
  rec.convo = std::move(key);
  broadcast(std::move(rec));
}

void DaemonState::publish_relayed(WireEvent event, std::string sender,
                                  tosk_protocol::TransportKind transport) {
  auto key = key_of(event);
  auto rec = EventRecord::relayed(std::move(event), tosk_protocol::now_ms(), std::move(sender), transport);
  rec.convo = std::move(key);
  broadcast(std::move(rec));
}

// The confirmation goes into deliveries under the key of the direct conversation with nick before
// the lock is taken. Under publish_mu_, the optional "dm_sent" notice is broadcast first and the
// confirmation right after it, with no other publish between them.
void DaemonState::publish_delivery(const std::string& nick, tosk_protocol::TimestampMs msg_id,
                                   tosk_protocol::TransportKind transport, bool answered) {
  namespace pl = tosk_protocol::wire::payloads;
  const auto now = tosk_protocol::now_ms();
  WireEvent event(WireEvent::DeliveryConfirmed{pl::DeliveryConfirmedData{msg_id, nick}});
  auto confirmed = EventRecord::relayed(std::move(event), now, nick, transport);
  deliveries.push(tosk_protocol::Convo(tosk_protocol::convo::Dm{nick}).key(), confirmed);
  std::lock_guard lock(publish_mu_);
  if (answered) {
    broadcast_locked(EventRecord::local(
        WireEvent(WireEvent::System{pl::SystemNotice{"dm_sent", fmt::format("dm to {} delivered (p2p)", nick)}}), now));
  }
  broadcast_locked(std::move(confirmed));
}

namespace {

// authenticated is true only for Authenticated. Only a Failed status adds its reason, and every
// other state sends neither.
WireEvent auth_event(const types::AuthStatus& status) {
  namespace as = types::auth_status;
  tosk_protocol::wire::payloads::AuthStatusData data;
  data.authenticated = std::holds_alternative<as::Authenticated>(status);
  if (auto* f = std::get_if<as::Failed>(&status)) data.auth_error = f->reason;
  return WireEvent(WireEvent::Auth{std::move(data)});
}

}  // namespace

// auth_publish_mu_ is the same mutex set_auth_status and begin_connection_sign_in hold while
// changing the status. A status read here therefore goes out in order with the events of those
// changes.
void DaemonState::publish_auth_status() {
  std::lock_guard lock(auth_publish_mu_);
  publish_relayed(auth_event(auth.status()), std::string(), tosk_protocol::TransportKind::relay_plain);
}

// The caller must hold auth_publish_mu_. The stored status and the published one are the same
// value.
void DaemonState::move_auth_locked(types::AuthStatus status) {
  auth.set_status(status);
  publish_relayed(auth_event(status), std::string(), tosk_protocol::TransportKind::relay_plain);
}

void DaemonState::set_auth_status(types::AuthStatus status) {
  std::lock_guard lock(auth_publish_mu_);
  move_auth_locked(std::move(status));
}

// Always publishes InProgress first. With no token it then publishes Failed with
// not_signed_in_reason, so clients see both events. With a token it notes that identify was sent
// and returns the token to the caller.
std::optional<std::string> DaemonState::begin_connection_sign_in() {
  namespace as = types::auth_status;
  std::lock_guard lock(auth_publish_mu_);
  auto token = relay_token();
  move_auth_locked(as::InProgress{});
  if (token) {
    auth.note_identify_sent();
  } else {
    move_auth_locked(as::Failed{std::string(auth::not_signed_in_reason)});
  }
  return token;
}

}  // namespace tosk_daemon::state
