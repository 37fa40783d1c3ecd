// The daemon's one shared state object. Start-up builds it once with
// `DaemonState::create` and hands the shared handle to every task and command
// handler; nothing in it is replaced afterwards. Every field that changes does
// so through its own lock, atomic, channel or concurrent map, so the object is
// only ever reached through shared access.
//
// This header holds the data and declares the operations; the operations live
// in small files by concern: identity and construction (daemon_state.cpp),
// settings, session and sign-in (session.cpp), publishing (publish.cpp),
// relay operations and sealed copies (relay_ops.cpp, relay_copies_ops.cpp),
// peer keys and contacts (peer_keys.cpp), inbound recording (inbound.cpp),
// rooms, lobby and focus (room_ops.cpp).
//
// Locking rules:
// - Blocking mutexes (cfg, session token, sign-in status, flux, the
//   direct-message waiter guard, each pending-operation entry) are held for a
//   copy or one change only: never across a suspension point, never while
//   publishing, and never two at once. One exception: the sign-in lock is
//   taken first and held over a whole sign-in or sign-out, its file writes
//   included, while the settings and token locks are taken inside it.
// - Async mutexes (quiet, relay link state, lobby error) may be held across
//   suspension points. The relay link state is the only one held while
//   publishing (so relay-state events go out one at a time); the outbox queue
//   lock is always released before it is taken.
// - The publish lock is the innermost: held only while one event, or a pair
//   that must stay side by side, goes into the backlog and both broadcasts.
// - Sharded maps: a callback that runs under a shard lock never touches the
//   same map again and never publishes; take a copy, release, then act.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_config/config.h"
#include "tosk_config/contacts.h"
#include "tosk_config/env.h"
#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/inbox/record_store.h"
#include "tosk_daemon/policy/engine.h"
#include "tosk_daemon/policy/pending.h"
#include "tosk_daemon/relay/dm_spool.h"
#include "tosk_daemon/relay/outbox.h"
#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_daemon/relay/relay_tx.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/broadcast.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_daemon/rt/oneshot.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_daemon/state/acking_devices.h"
#include "tosk_daemon/state/async_cell.h"
#include "tosk_daemon/state/auth.h"
#include "tosk_daemon/state/backlog.h"
#include "tosk_daemon/state/bounded_set.h"
#include "tosk_daemon/state/device_notices.h"
#include "tosk_daemon/state/outbox_drops.h"
#include "tosk_daemon/state/repeated_faults.h"
#include "tosk_daemon/state/unopened_mail.h"
#include "tosk_daemon/state/direct_unreachable.h"
#include "tosk_daemon/state/focus.h"
#include "tosk_daemon/state/hooks.h"
#include "tosk_daemon/state/key_hash.h"
#include "tosk_daemon/state/lobby.h"
#include "tosk_daemon/state/locked.h"
#include "tosk_daemon/state/once_cell.h"
#include "tosk_daemon/state/op_replies.h"
#include "tosk_daemon/state/outgoing_book.h"
#include "tosk_daemon/state/pending_ops.h"
#include "tosk_daemon/state/relay_copies.h"
#include "tosk_daemon/state/relay_session.h"
#include "tosk_daemon/state/replay_guard.h"
#include "tosk_daemon/state/rooms.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_mesh/room/room_store.h"
#include "tosk_platform/identity.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_record.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/signaling/client.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::tunnel {
class P2pTunnels;
}

namespace tosk_daemon::state {

using tosk_platform::identity::PeerIdentity;
using tosk_protocol::EventRecord;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using tosk_protocol::wire::WireEvent;

// Broadcasts keep their last 256 values; a receiver further behind loses the
// oldest and is told how many.
inline constexpr std::size_t broadcast_capacity = 256;

// The relay link's state; the index is what the relay link reports.
enum class RelayLinkState : std::uint8_t { Down = 0, Reconnecting = 1, Connected = 2, Updating = 3 };
// "down", "reconnecting", "connected", "updating".
std::string_view relay_state_name(RelayLinkState s);

using inbox::InboxStore;

// A concurrent set: a sharded map with empty values.
template <class K, class Hash = std::hash<K>>
using ConcurrentSet = rt::ShardedMap<K, std::monostate, Hash>;

// An operation queued by `enqueue_acked` and the receiver of its success.
struct AckedOp {
  OpId op;
  rt::Oneshot<types::OpAckReply>::Receiver rx;
};

// The last lobby error from the relay, with when it arrived (a lobby join
// only heeds errors that arrived after it began waiting).
struct LobbyError {
  std::string message;
  std::chrono::steady_clock::time_point at;
};

// What filing an inbound event into the inbox did. Items the relay holds
// are acknowledged only once stored or found there already.
enum class Filing : std::uint8_t {
  stored,
  duplicate,  // the same record was there already
  failed,     // no store, or the append failed
  not_filed,  // an event that is not kept in the inbox
};

// True when a deadline `limit` from now is past the clock's range: such a
// round trip waits without a deadline.
bool waits_without_end(std::chrono::steady_clock::duration limit);

class DaemonState : public std::enable_shared_from_this<DaemonState> {
  struct Key {};

 public:
  // Builds the state from the settings and the files of `env`'s home folder.
  // Never fails: a missing or bad file is logged or ignored and replaced by a
  // default. `events` is the live event broadcast (256 entries) that start-up
  // made; `ex` runs the state's async mutexes.
  static std::shared_ptr<DaemonState> create(rt::Executor ex, tosk_config::Config cfg,
                                             std::shared_ptr<const PeerIdentity> identity,
                                             std::shared_ptr<rt::Broadcast<WireEvent>> events,
                                             tosk_config::Env env = tosk_config::Env::process());

  DaemonState(Key, rt::Executor ex, tosk_config::Config cfg, std::shared_ptr<const PeerIdentity> identity,
              std::shared_ptr<rt::Broadcast<WireEvent>> events, tosk_config::Env env,
              std::unique_ptr<prekeys::PrekeyVault> vault);
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // ---- identity (daemon_state.cpp) ----------------------------------------

  // A copy of the device's secret key; wiped when dropped.
  tosk_protocol::crypto::Secret<32> our_peer_secret() const { return identity->secret.bytes().clone(); }
  tosk_protocol::PeerKey our_peer_key() const { return identity->public_key; }
  // The device's Ed25519 public key (same seed, other curve).
  tosk_protocol::ByteArray<32> our_signing_pubkey() const { return identity->signing_pubkey_bytes(); }
  // The key that signs room events.
  tosk_protocol::crypto::Ed25519SigningKey room_signing_key() const { return identity->signing_key(); }
  // The time stamp of a message this device sends: now in milliseconds, but
  // always later than the one before. A receiver files a direct message by
  // its content (sender, text, time), so two messages with the same text in
  // one millisecond would otherwise be kept as one. The time stamp is also a
  // direct message's id while it is on its way.
  tosk_protocol::TimestampMs next_send_ts();
  // The next time stamp is later than `ts`: at start, every message left on
  // disk, so a clock stepped back never gives a new message the id of one
  // still on its way.
  void raise_send_floor(tosk_protocol::TimestampMs ts);
  // This device as a roster entry: the configured nick (checked and
  // normalised), the device key, now. "no_nick" without a nick, "bad_nick"
  // with the nick rule's text when it fails the rules.
  std::expected<tosk_protocol::PeerRecord, cmd::CmdErr> peer_record_now() const;

  // ---- settings, session, sign-in (session.cpp) -----------------------------

  tosk_config::Config cfg() const;
  // Runs `change` on the daemon's copy of the settings under the lock; never
  // writes the settings file. `change` must not call back into the state.
  template <class F>
  void update_cfg(F&& change) {
    std::lock_guard lock(cfg_mu_);
    change(cfg_);
  }
  std::optional<std::string> nick() const;
  // The nick, or "no_nick" / "no local nick set". An empty nick counts as one.
  std::expected<std::string, cmd::CmdErr> our_nick() const;
  std::string nick_or_anon() const;

  std::optional<std::string> session_token() const;
  void set_session_token(std::optional<std::string> token);
  // The token to present to the relay: the session's, else the environment's
  // or the stored login's. After a sign-out only a new sign-in gives one:
  // TOSK_RELAY_TOKEN would otherwise sign the user straight back in.
  std::optional<std::string> relay_token() const;

  // Sets nick and token, empties the backlog and the deliveries, saves the
  // settings, then stores (remember_login) or removes the login. A failed write is returned;
  // what was changed before it stays changed. Sign-ins and sign-outs run one
  // at a time, so memory, the settings and the stored login name one user.
  tosk_protocol::Status sign_in(std::string_view nick, std::string_view token);
  // Removes nick and token, empties the backlog and the deliveries, removes
  // the stored login, then saves the settings and returns that result. Until the next sign-in
  // `relay_token` gives none.
  tosk_protocol::Status sign_out();

  std::optional<tosk_protocol::u128> flux() const;
  void set_flux(std::optional<tosk_protocol::u128> v);

  // ---- publishing (publish.cpp) ---------------------------------------------

  // An event the daemon made itself: provenance local and verified.
  void publish_own(WireEvent event);
  // An event from the relay or a peer that is not a stored message:
  // provenance `sender`, unverified, `transport`.
  void publish_relayed(WireEvent event, std::string sender, tosk_protocol::TransportKind transport);
  // The sign-in status as an `Auth` event, relayed with an empty sender.
  void publish_auth_status();
  // Moves the sign-in status and publishes it in one step: events leave in
  // the order the status moved, so no client reads a stale verdict after a
  // newer reset.
  void set_auth_status(types::AuthStatus status);
  // A new relay connection starts signing in: with `relay_token()`, counted as
  // one more identify on its way, or failed when there is none. Read and
  // moved in one step, so a sign-in landing meanwhile is never overwritten
  // by "not signed in".
  std::optional<std::string> begin_connection_sign_in();
  // An acknowledgement confirmed the direct message `msg_id` to `nick`:
  // its `DeliveryConfirmed`, relayed from `nick` over `transport`, is
  // published and kept in `deliveries` for the conversation's past events.
  // With `answered`, the send command still waited on the tunnel that took
  // it and answers "delivered": the "dm_sent" notice goes first, nothing
  // between the two, so a stream that showed the notice knows the
  // confirmation right after it for the same news.
  void publish_delivery(const std::string& nick, tosk_protocol::TimestampMs msg_id,
                        tosk_protocol::TransportKind transport, bool answered);
  // The common tail: backlog (chat records with a key), then the record
  // broadcast, then the live event broadcast.
  void broadcast(EventRecord record);
  // A receiver on the record broadcast, positioned after the last value sent.
  rt::Broadcast<EventRecord>::Receiver subscribe_records(rt::Executor ex) const {
    return records.subscribe(std::move(ex));
  }

  // ---- relay operations (relay_ops.h, relay_ops.cpp) -----------------------

  // Queues `msg` as a new operation, announces what the outbox dropped to
  // make room, and republishes the relay state. Returns the operation id.
  // `lane` files it under another lane than its kind's (an acknowledgement
  // cast looks like any other cast).
  rt::Task<OpId> enqueue(ClientMsg msg, std::optional<outbox::Lane> lane = std::nullopt);
  // Queues a sealed copy to `nick` whose answer the relay's copies watch
  // (`relay_copies`), waking `wake` once it comes. Returns the operation id.
  rt::Task<OpId> enqueue_copy(std::string nick, ClientMsg msg, std::shared_ptr<rt::Wake> wake);
  // Queues `msg` and waits up to `limit` for its reply of type T (see
  // relay_ops.h). Fails with "timeout" / "relay did not reply to {label}"
  // (the message is taken back when it was not written yet), with the
  // relay's own error for the operation, or with "relay_failed" / "relay
  // aborted {label}".
  template <class T>
  rt::Task<std::expected<T, cmd::CmdErr>> roundtrip(ClientMsg msg, std::chrono::steady_clock::duration limit,
                                                    std::string label);
  // The answering side: hands `reply` to the operation's waiter when it
  // expects a T (true when it took it), then `ack_op`.
  template <class T>
  rt::Task<bool> deliver_op_reply(OpId op, T reply);
  // The relay reported the operation failed: the waiter wakes with `err`.
  rt::Task<void> fail_op(OpId op, cmd::CmdErr err);
  // Removes the operation from the outbox and republishes the relay state.
  rt::Task<void> ack_op(OpId op);
  // Queues `msg` as a new operation whose plain success result is awaited
  // on the returned receiver (`op_succeeded` fills it). A refusal closes it
  // with the relay's error left in `op_errors` under the id.
  rt::Task<AckedOp> enqueue_acked(ClientMsg msg);
  // The relay reported the operation done: a sealed copy's watch learns it
  // was taken, or its `enqueue_acked` waiter (only that kind) wakes; then
  // `ack_op`.
  rt::Task<void> op_succeeded(OpId op);
  // One relay-state event (state and queued count), then the sign-in status.
  rt::Task<void> publish_relay_state();
  // Records the link's new state and publishes it; on "connected" every
  // queued operation goes out again.
  rt::Task<void> on_relay_state_change(RelayLinkState next);
  // Counts operations the outbox evicted into their burst; the burst is told
  // once it ends (`tell_dropped_ops`), so a flood gives one notice.
  void announce_dropped_ops(std::span<const outbox::Dropped> dropped);
  // The "outbox_overflow" notice, and one WARN line, for `dropped`
  // operations of which `messages` carried a message.
  void tell_dropped_ops(std::size_t dropped, std::size_t messages);
  rt::Task<bool> relay_connected();

  // ---- sealed copies the relay answers (relay_copies_ops.cpp) ---------------

  // The relay queued a copy for an offline `nick`: the oldest watched copy to
  // the nick learns its mailbox id, or, when none is watched, the
  // "dm_mailboxed" notice is published.
  void resolve_dm_mailboxed(const std::string& nick, std::int64_t mailbox_id);
  // A refusal naming no operation (a full mailbox): the oldest watched copy
  // still unanswered is refused with `err` and dropped from the outbox, as
  // the relay will not answer it. Nothing when no copy waits.
  rt::Task<void> refuse_unnamed_copy(cmd::CmdErr err);

  // ---- peer keys and contacts (peer_keys.cpp) ------------------------------
  // None of these fails. Each holds at most one map entry at a time and
  // releases it before writing the contact file or publishing.

  // A key was seen speaking for `nick`: last seen now, first of the nick's
  // seen keys, and the contact's routing key follows it. A key that may not
  // speak for the nick (`speaks_for`) changes nothing; for a verified
  // contact it is announced as a new device.
  void touch_peer(std::string_view nick, const tosk_protocol::PeerKey& key);
  // `key` was last seen at `ms`; the oldest entries go once there are too
  // many (never a contact's key or this device's own).
  void mark_seen(const tosk_protocol::PeerKey& key, std::uint64_t ms);
  void note_peer_record(const tosk_protocol::PeerRecord& record);
  // Forgets the least recently seen nicks once there are too many (never a
  // contact or a nick with a pinned signing key).
  void trim_seen_keys();
  // The relay listed the nick's devices: those that may speak for it become
  // its seen keys; a key not seen before (after a first list) is announced
  // once, and so is a verified contact's key that is not the verified one.
  void note_peer_devices(std::string_view nick, std::span<const tosk_protocol::PeerKey> keys);
  // A device of `nick` not known before, announced once per nick and key
  // within the bounds of `DeviceNotices`. For a verified contact the notice
  // says nothing is sealed to it.
  void announce_new_device(std::string_view nick, const tosk_protocol::PeerKey& device);
  // The devices a message to `nick` may be sealed to: those of `devices`
  // that are no other contact's for a contact nobody verified; for a
  // verified one only its verified key (even when the relay left it out),
  // each other device announced once.
  std::vector<tosk_protocol::PeerKey> sealable_devices(std::string_view nick,
                                                       std::vector<tosk_protocol::PeerKey> devices);
  // The contact's routing key becomes `key` (compared as bytes) and is saved;
  // a verified contact's only ever becomes its verified key.
  void sync_contact_key(std::string_view nick, const tosk_protocol::PeerKey& key);
  // Whether `key` may speak for `nick`: for a verified contact only its
  // verified key; otherwise any key that is not another contact's own.
  bool speaks_for(std::string_view nick, const tosk_protocol::PeerKey& key) const;
  // `speaks_for`, for a message in `nick`'s name sealed by `key`. When it
  // may not, the message is the caller's to drop, and the user hears of the
  // key once (within the bounds of `DeviceNotices`): a "sender_key_refused"
  // notice naming it.
  bool accepts_line_from(std::string_view nick, const tosk_protocol::PeerKey& key);
  // The contact whose own key `key` is: the verified key of a verified
  // contact, the routing key of another.
  std::optional<std::string> contact_for_key(const tosk_protocol::PeerKey& key) const;
  // Every contact's devices: a verified contact's verified key; another's
  // routing key and the keys the relay listed for it.
  KeySet contact_devices() const;
  // Pins the first prekey-bundle signing key of one device of a nick (each
  // device has its own Ed25519 key); a different one is logged and the pin
  // kept.
  void pin_sign_key(std::string_view nick, const tosk_protocol::PeerKey& device,
                    const tosk_protocol::ByteArray<32>& key);
  std::optional<tosk_protocol::ByteArray<32>> pinned_sign_key(std::string_view nick,
                                                              const tosk_protocol::PeerKey& device) const;
  // Whether the pair was opened before (read only: openers check first and
  // note the pair once the message is kept).
  bool sealed_nonce_seen(const tosk_protocol::ByteArray<32>& sender,
                         const tosk_protocol::ByteArray<24>& nonce) const {
    return sealed_nonces.seen(sender, nonce);
  }
  // True when the pair is new; false for a replay, which the caller refuses.
  // Noted in the share of its sealer (`sealer_of`).
  bool note_sealed_nonce(const tosk_protocol::ByteArray<32>& sender,
                         const tosk_protocol::ByteArray<24>& nonce);
  // Whether `sender` is a verified contact's verified key.
  Sealer sealer_of(const tosk_protocol::ByteArray<32>& sender) const;

  // The first of `peer_keys_for_nick`.
  std::optional<tosk_protocol::PeerKey> peer_key_for_nick(std::string_view nick) const;
  // A verified contact's verified key alone (none when it does not decode);
  // otherwise the routing key, then the seen keys that may speak for the
  // nick; at most five, no duplicates.
  std::vector<tosk_protocol::PeerKey> peer_keys_for_nick(std::string_view nick) const;
  // The contact whose own key it is, else a nick that was seen with it and
  // that it may speak for.
  std::optional<std::string> nick_for_peer_key(const tosk_protocol::PeerKey& key) const;
  // The contact whose nick hashes (BLAKE3) to `hash`.
  std::optional<std::string> nick_for_hash(const tosk_protocol::ByteArray<32>& hash) const;

  // A tunnel worked at `endpoint`: first of the contact's endpoints (made
  // when missing and the book holds fewer than `max_contacts`), time
  // stamped, saved.
  void record_direct_endpoint(std::string_view nick, std::string_view endpoint);
  // A peer hinted `endpoint`: appended when there is room; saved with the
  // next write.
  void record_hinted_endpoint(std::string_view nick, std::string_view endpoint);
  std::vector<std::string> cached_endpoints(std::string_view nick) const;
  std::optional<std::int64_t> last_direct_ok_ts(std::string_view nick) const;
  // Writes every contact; a failure is logged as a warning and returned so
  // that a command can report it.
  tosk_protocol::Status persist_contacts();
  // Why contacts.dat cannot be used, while it cannot (contacts_damage.cpp):
  // nothing may write over it, so contact changes are refused meanwhile.
  // The file is looked at again on each call while damaged: once it is moved
  // away the list starts afresh, and once it reads again it is loaded.
  std::optional<tosk_config::contacts::Damage> contacts_damage();

  // ---- inbound recording (inbound.cpp) --------------------------------------

  // The sender's trust from its contact's verified key, the key given and
  // the transport.
  tosk_protocol::Provenance resolve_provenance(std::string sender,
                                               tosk_protocol::TransportKind transport,
                                               std::optional<tosk_protocol::PeerKey> key) const;
  // Files the event into the current inbox partition (once: a duplicate
  // keeps sequence 0) and builds the record to publish. Never fails: a store
  // problem is logged and the record still returned; `filing`, when given,
  // tells what became of it.
  EventRecord record_inbound(WireEvent event, tosk_protocol::Provenance prov, Filing* filing = nullptr);
  // The partition of the current nick ("_anon" without one), opened once;
  // none when it cannot be opened or the nick fails the nick rules.
  std::shared_ptr<InboxStore> inbox();
  // resolve_provenance, record_inbound, then broadcast.
  Filing publish_inbound(WireEvent event, std::string sender, tosk_protocol::TransportKind transport,
                       std::optional<tosk_protocol::PeerKey> key);
  // Files the direct message `dm` from the device `key` and publishes it,
  // unless the inbox holds a copy of it ("duplicate", published again to
  // nobody). The inbox's own lock makes check and store one step: a
  // tunnel's copy and the relay's, filed on two threads at once, are kept
  // once, and a copy that was not stored leaves the next one to be.
  Filing file_dm_copy(WireEvent dm, std::string sender, tosk_protocol::TransportKind transport,
                      const tosk_protocol::PeerKey& key);
  // Why the inbox last failed to store a record, until one is stored again.
  std::optional<std::string> inbox_fault() const;
  // A partition opened without its cursors ("cursors.dat" could not be
  // read): the System notice "inbox_cursors_lost" says why, filed from
  // `inbound::own_notice_sender` in the conversation with it, so `tosk wait`
  // and the inbox show it to whoever reads next.
  void note_lost_cursors(const std::string& why);
  // A direct message from `sender` that was not stored and is not delivered
  // again (a live one): the System notice "dm_not_stored" names the sender
  // and `inbox_fault`, filed as `file_own_notice` files, so the user learns
  // of it from events, the cockpit and the past events. Once per message
  // (`copy`, its id among its copies) however many copies its sender sends
  // while none can be stored, within the bounds of `unstored_dm_notices`.
  void note_unstored_dm(const std::string& sender, const tosk_protocol::ByteArray<24>& copy);
  // A direct message the user was told is on its way, found damaged on
  // disk and never sent: the System notice "dm_not_sent" names the message
  // (its recipient as far as it reads, when it was written) and where the
  // file now is. Once the user's nick is known it is filed too, from
  // `inbound::own_notice_sender`, in the recipient's conversation or, for a
  // recipient that no longer reads, in that of `inbound::unknown_recipient`,
  // so `tosk wait` and the inbox show it also when nobody watched the events
  // at start.
  void note_unsent_dm(const dm_spool::DamagedDm& damaged);
  // The daemon's own `notice` about the conversation with `nick`: filed
  // there as its own word (from `inbound::own_notice_sender`; once, as the
  // inbox keeps one copy of an event), kept in that conversation's backlog
  // and published, so a user who was not watching the events finds it in
  // `tosk wait`, the inbox and the past events. Without the user's nick
  // there is no inbox to keep it in: it is only kept in the backlog and
  // published.
  void file_own_notice(const std::string& nick, WireEvent notice);

  // ---- rooms, lobby and focus (room_ops.cpp) --------------------------------

  SharedLocked<tosk_mesh::log::RoomStore> room_store(const tosk_protocol::RendezvousHash& hash) const;

  // Stores the focus, then publishes it.
  rt::Task<void> set_focus(std::optional<types::FocusTarget> target);
  // Clears and publishes only when the focus is that room.
  rt::Task<void> clear_focus_if_room(std::string room_id);
  void publish_focus(const std::optional<types::FocusTarget>& target);
  rt::Task<std::optional<tosk_protocol::Convo>> focus_convo();
  rt::Task<void> publish_current_lobby();
  // Every registry entry as a `RoomList`, relayed with an empty sender.
  void publish_room_list();
  // The relay confirmed a thread ("#N") or cohort ("c#N") lobby join: it becomes the
  // active one with an empty backlog and the focus; then the room list and
  // the current lobby are published.
  rt::Task<void> apply_lobby_join(lobby::LobbyKind kind, types::LobbyJoinedOpReply reply);
  // Files a received private-room invitation in the inviter's direct
  // conversation and publishes it.
  Filing file_room_invite(std::string inviter, const tosk_protocol::RendezvousHash& hash,
                        std::optional<std::string> name, tosk_protocol::TimestampMs ts,
                        std::optional<tosk_protocol::PeerKey> inviter_key);
  // Removes the room's mesh and entry, clears a focus on it, then queues the
  // release of its rendezvous. Callers publish the new room list.
  rt::Task<void> teardown_room(std::string room_id, tosk_protocol::RendezvousHash hash);
  // A room member is alive: refreshes its roster key (when the mesh is free
  // at once) and its known key.
  void touch_mesh_heartbeat(const tosk_protocol::RendezvousHash& hash, std::string_view nick,
                            tosk_protocol::TimestampMs now);

  // ---- fields ---------------------------------------------------------------
  // Immutable after construction, or safe by their own locks.

  const tosk_config::Env env;     // where the per-user files are
  const rt::Executor executor;    // runs the async mutexes below

  AsyncCell<bool> quiet;  // the local quiet flag; set by the quiet command only
  const std::shared_ptr<const PeerIdentity> identity;
  // The relay write half; holds none until the relay link installs one.
  const std::shared_ptr<net::relay::tx::RelayTx> relay_tx;
  AsyncCell<RelayLinkState> relay_state;

  const std::shared_ptr<rt::Broadcast<WireEvent>> events;  // live events, 256
  rt::Broadcast<EventRecord> records{broadcast_capacity};   // event records, 256

  rooms::RoomRegistry rooms;
  lobby::LobbyState lobby;  // the active lobby; none at start
  backlog::Backlog backlog;
  // Delivery confirmations by conversation: past events a late reader of
  // the stream sees, kept apart so that they never push out its lines.
  backlog::Backlog deliveries;
  PendingOps pending_ops;                                // op id -> reply sender
  rt::ShardedMap<std::uint64_t, cmd::CmdErr> op_errors;  // op id -> relay failure
  const std::shared_ptr<outbox::RelayOutbox> outbox;
  OutboxDrops outbox_drops;  // the burst of dropped operations not yet told
  RepeatedFaults remote_faults;  // log lines of faults a relay or peer repeats

  rt::ShardedMap<std::string, tosk_config::contacts::Contact> contacts;
  DeviceNotices device_notices;                      // new devices announced
  DeviceNotices refused_senders;                     // keys whose lines were refused, announced
  UnopenedMail unopened_mail;                        // direct messages that did not open, told
  // "nick\0" and the copy id of each live direct message told not stored.
  BoundedSet<std::string> unstored_dm_notices{4096};
  ConcurrentSet<std::string> room_conflict_notices;  // "roomhex:signkeyhex" announced
  // Forgets its oldest pairs when full, never all of them: emptying would let
  // every old sealed message replay after a flood.
  ReplayGuard sealed_nonces;  // sealed messages already opened
  // Shared with work on the blocking pool, which may outlive this state's
  // runtime and so must never hold the state itself.
  const std::shared_ptr<prekeys::PrekeyVault> prekeys;
  // "nick:devicehex" -> signing key; memory only.
  rt::ShardedMap<std::string, tosk_protocol::ByteArray<32>> pinned_sign_keys;
  rt::ShardedMap<std::string, std::vector<tosk_protocol::PeerKey>> seen_keys;  // at most 5
  rt::ShardedMap<tosk_protocol::PeerKey, std::uint64_t, BytesHash> last_seen;  // ms

  focus::FocusSlot focus;  // none at start

  rt::Latch shutdown;  // fires once; every task watches it

  auth::AuthFlow auth;
  relay_session::SessionEnd relay_session;  // closes the relay connection in use

  OnceCell<std::shared_ptr<tunnel::P2pTunnels>> tunnels;  // empty: tunnels not running
  // Empty until the parts that provide them install them.
  OnceCell<std::shared_ptr<hooks::QuietSettingsClient>> quiet_client;
  OnceCell<std::shared_ptr<hooks::AgentHostSync>> agent_host_sync;
  // Direct messages on their way, on disk until sent (the outgoing folder).
  dm_spool::Spool outgoing_dms;
  // The same messages in memory, each with its driver (outgoing/driver.h).
  OutgoingBook outgoing;
  // Devices known to acknowledge relayed direct messages (their copies go
  // again until they do).
  AckingDevices acking_devices;
  // Senders' devices whose tunnel's first acknowledgement went through the
  // relay as well, since that tunnel came up: a daemon learns from it that
  // this device acknowledges relayed messages, and tunnels alone never tell
  // it. Memory only; a new tunnel to a key forgets it.
  BoundedSet<tosk_protocol::PeerKey, BytesHash> relay_acks_shown{1024};
  // Sealed copies handed to the relay, until it answers each.
  RelayCopies relay_copies;
  // Peers a tunnel failed to reach lately: their direct messages go by relay.
  DirectUnreachable direct_unreachable;
  AsyncCell<std::optional<LobbyError>> lobby_error;

  transfers::TransferMap transfers;  // unfinished ones reloaded at construction
  transfers::FailedSends failed_sends;

  // Open room transcripts by room key, each behind its own async mutex.
  rt::ShardedMap<tosk_protocol::RendezvousHash, SharedLocked<tosk_mesh::log::RoomStore>, rooms::RoomKeyHash>
      room_stores;

  const std::filesystem::path rooms_dir;
  const std::filesystem::path inbox_dir;
  // Where contacts are written; none means the home folder's contacts.dat.
  const std::optional<std::filesystem::path> contacts_path;

  policy::PolicyEngine policy;
  const std::shared_ptr<policy::pending::PendingApprovals> approvals;
  rt::ShardedMap<std::string, std::shared_ptr<InboxStore>> inboxes;  // partition -> store

  // Take the value and add one in one step: distinct ids without a lock.
  std::atomic<std::uint64_t> next_conn_id{1};

 private:
  std::atomic<tosk_protocol::TimestampMs> last_send_ts_{0};  // the latest `next_send_ts`

  rt::Task<cmd::CmdErr> roundtrip_failed(OpId op, bool timed_out, std::string label);

  // Serialises sign-in and sign-out whole; see the locking rules above.
  std::mutex sign_in_mu_;
  // Held over one publish, so a pair published together stays together.
  std::mutex publish_mu_;
  void broadcast_locked(EventRecord record);
  // Held over a sign-in status change and its event; taken before the token
  // and settings mutexes, never after.
  std::mutex auth_publish_mu_;
  // Sets the sign-in status and publishes it; the caller holds auth_publish_mu_.
  void move_auth_locked(types::AuthStatus status);
  mutable std::mutex cfg_mu_;
  tosk_config::Config cfg_;
  mutable std::mutex token_mu_;
  std::optional<std::string> session_token_;
  bool signed_out_ = false;  // under token_mu_
  mutable std::mutex flux_mu_;
  std::optional<tosk_protocol::u128> flux_;
  // Serialises contact file writes, so the last write holds every change.
  std::mutex contacts_file_mu_;
  std::optional<tosk_config::contacts::Damage> contacts_damage_;  // guarded by contacts_file_mu_
  // At construction: the book on disk into `contacts`, or its damage.
  void load_contacts();
  // Serialises opening inbox partitions: one open store per partition.
  std::mutex inbox_open_mu_;
  mutable std::mutex inbox_fault_mu_;
  std::optional<std::string> inbox_fault_;  // guarded by inbox_fault_mu_

  void set_inbox_fault(std::optional<std::string> fault);
  // Appends `stored` to the current inbox partition and builds the record
  // to publish; `outcome` tells what became of it. A store problem is logged
  // and kept as the inbox fault.
  EventRecord file_record(tosk_protocol::InboxRecord stored, Filing& outcome);

  // A key that may not speak for `nick`: announced for a verified contact,
  // otherwise only logged.
  void refuse_key(std::string_view nick, const tosk_protocol::PeerKey& key);
};

}  // namespace tosk_daemon::state
