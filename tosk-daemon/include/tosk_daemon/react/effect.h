// The reactor's unit of work: a reducer turns one relay or peer message into
// an ordered list of `Effect`s and touches nothing; the applier carries them
// out one at a time. Effects own their data (copies of the message's fields),
// so the message can go once the reducer returns. They live only in memory
// and are never encoded. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_protocol/bbs.h"
#include "tosk_protocol/claims.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/op_id.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::react::effect {

using tosk_protocol::PeerKey;
using tosk_protocol::RendezvousHash;
using tosk_protocol::TransportKind;
using tosk_protocol::signaling::OpId;

namespace fx {

// Publish a client event that is not a stored message.
struct PublishRelayed {
  std::string from;  // the sender nick; may be empty
  tosk_protocol::wire::WireEvent event;
  TransportKind transport = TransportKind::relay_plain;
};

// Record a received message in the inbox and publish it.
struct PublishInbound {
  std::string from;
  tosk_protocol::wire::WireEvent event;
  std::optional<PeerKey> key;  // the sender's device key, when the caller knew it
  TransportKind transport = TransportKind::relay_plain;
  // A peer's chat id, acknowledged to `from` only once the message is held
  // (stored, or a copy of it kept before): the sender keeps and resends
  // whatever is not acknowledged.
  std::optional<std::uint64_t> ack;
};

// The relay refused a lobby join; `code` is the snake_case error code.
struct NoteLobbyError {
  std::string code;
};

// A peer acknowledged our direct chat line `msg_id`: the tunnel's key, or
// the key that sealed the cast, as `key`.
struct PeerAck {
  std::string nick;
  std::uint64_t msg_id = 0;
  std::optional<PeerKey> key;
  TransportKind transport = TransportKind::relay_sealed;
};

// The typed relay replies, each for the operation waiting under `op_id`.
struct DeliverRendezvous {
  OpId op_id;
  RendezvousHash hash;
  std::uint8_t cap = 0;  // room capacity
};

struct DeliverRendezvousPeers {
  std::vector<tosk_protocol::PeerRecord> peers;
  OpId op_id;
};

struct DeliverBbsThread {
  tosk_protocol::BbsThread thread;
  std::vector<tosk_protocol::BbsReply> replies;
  OpId op_id;
};

struct DeliverBbsThreads {
  std::vector<tosk_protocol::BbsThread> threads;
  OpId op_id;
};

struct DeliverBbsPost {
  OpId op_id;
  std::int64_t post_id = 0;
};

struct DeliverClaim {
  std::string key;
  std::optional<std::string> holder;
  std::int64_t expires_ts = 0;
  bool granted = false;
  OpId op_id;
};

struct DeliverClaims {
  std::vector<tosk_protocol::ClaimEntry> claims;
  OpId op_id;
};

// Answer a waiting whois.
struct DeliverWhois {
  std::vector<PeerKey> device_keys;
  OpId op_id;
  std::int64_t last_seen = 0;  // seconds; 0 when the relay says never
  std::optional<PeerKey> peer_key;
  bool online = false;
  std::optional<tosk_protocol::PrekeyGrant> prekey;
};

struct ThreadLobbyJoined {
  std::vector<tosk_protocol::RosterEntry> roster;
  std::int64_t thread_id = 0;
};

struct CohortLobbyJoined {
  std::vector<tosk_protocol::RosterEntry> roster;
  std::int64_t cohort_id = 0;
};

// A member came to or left a relay lobby ("#N" or "c#N"); the active
// lobby's roster follows it, so counts and lists stay true.
struct LobbyMemberChanged {
  std::string lobby;
  tosk_protocol::Nick nick;
  bool present = false;
  tosk_protocol::TimestampSecs ts = 0;
};

struct ThreadLobbyClosed {
  std::int64_t thread_id = 0;
};

struct CohortLobbyClosed {
  std::int64_t cohort_id = 0;
};

// The relay failed the operation: its waiter gets the relay's error.
struct OpFailed {
  std::optional<tosk_protocol::ProtocolError> error;
  OpId op_id;
};

struct TouchPeer {
  std::string nick;
  PeerKey key;
};

struct NotePeerDevices {
  std::string nick;
  std::vector<PeerKey> keys;
  // The whois the list answers. Only an answer to a whois of ours still
  // waiting counts as asked; any other is kept only for a contact.
  std::optional<OpId> solicited;
};

struct NotePeerSeen {
  PeerKey key;
  std::int64_t seen_ms = 0;
};

struct TouchRendezvousPeer {
  std::string nick;
  PeerKey key;
  std::int64_t registered_ts = 0;
  RendezvousHash room;  // whose roster named the peer
};

// Send a control message to a peer over a direct tunnel.
struct SendPeerControl {
  std::string nick;
  tosk_protocol::peer::PeerMessage msg;
};

struct RemoveRoomPeer {
  PeerKey key;
  RendezvousHash room;
};

struct SetRoomRoster {
  std::vector<tosk_protocol::PeerRecord> peers;
  RendezvousHash room;
};

struct TeardownRoom {
  RendezvousHash room;
};

struct SyncMeshPeersFromRelay {
  std::vector<tosk_protocol::PeerRecord> peers;
  RendezvousHash room;
};

struct MeshHeartbeat {
  std::string nick;
  RendezvousHash room;
  std::int64_t ts = 0;  // the sender's clock, milliseconds
};

// The relay accepted the hello for `nick`.
struct HelloAck {
  std::string nick;
};

// The relay refused the sign-in outright.
struct AuthRejected {
  std::string message;
};

// An identify was refused; only the answer to the latest one counts.
struct NickIdentifyFailed {
  std::string message;
};

// An identify was accepted, for `nick` when the relay named it.
struct NickAccepted {
  std::optional<std::string> nick;
};

struct OpSucceeded {
  OpId op_id;
};

struct FluxBalance {
  tosk_protocol::u128 balance = 0;
};

struct PublishMeshRoster {
  RendezvousHash room;
};

// A chat line received in a room; p2p only over a tunnel.
struct RoomChat {
  std::string room_id;
  std::string from;
  std::string text;
  std::int64_t ts = 0;
  std::optional<PeerKey> key;
  TransportKind transport = TransportKind::relay_sealed;
  std::optional<std::uint64_t> ack;  // as `PublishInbound::ack`
};

// A sealed direct message or invitation; `mailbox_id` when it came out of
// the relay's mailbox (then `msg_id` is the same id, else 0).
struct RecvSealedDm {
  std::optional<std::int64_t> mailbox_id;
  std::string from;
  tosk_protocol::SealedDm sealed;
  std::int64_t msg_id = 0;
};

// The relay queued our message to `to` in its mailbox as item `id`.
struct DmMailboxed {
  std::string to;
  std::int64_t id = 0;
};

// A relay error that fails the one send waiting for the mailbox.
struct DmMailboxFailed {
  cmd::CmdErr error;
};

struct AckMailboxItem {
  std::int64_t id = 0;
};

struct RecvSealedFile {
  std::string from;
  tosk_protocol::SealedDm sealed;
  std::int64_t blob_id = 0;
};

struct RecvSealedCast {
  std::string from;
  tosk_protocol::SealedDm sealed;
};

// Room events from a member; p2p only over a tunnel.
struct RecvRoomEvent {
  std::string from;
  tosk_protocol::RoomEvent event;
  RendezvousHash room;
  std::optional<PeerKey> key;
  TransportKind transport = TransportKind::relay_sealed;
};

struct RecvRoomHeads {
  std::string from;
  std::vector<tosk_protocol::EventId> heads;
  RendezvousHash room;
};

struct RecvRoomWant {
  std::string from;
  std::vector<tosk_protocol::EventId> want;
  std::vector<tosk_protocol::EventId> have;
  RendezvousHash room;
};

struct RecvRoomEvents {
  std::string from;
  std::vector<tosk_protocol::RoomEvent> events;
  RendezvousHash room;
  std::optional<PeerKey> key;
  TransportKind transport = TransportKind::relay_sealed;
};

}  // namespace fx

using EffectVariant =
    std::variant<fx::PublishRelayed, fx::PublishInbound, fx::NoteLobbyError, fx::PeerAck, fx::DeliverRendezvous,
                 fx::DeliverRendezvousPeers, fx::DeliverBbsThread, fx::DeliverBbsThreads, fx::DeliverBbsPost,
                 fx::DeliverClaim, fx::DeliverClaims, fx::DeliverWhois, fx::ThreadLobbyJoined,
                 fx::CohortLobbyJoined, fx::ThreadLobbyClosed, fx::CohortLobbyClosed, fx::OpFailed, fx::TouchPeer,
                 fx::NotePeerDevices, fx::NotePeerSeen, fx::TouchRendezvousPeer, fx::SendPeerControl,
                 fx::RemoveRoomPeer, fx::SetRoomRoster, fx::TeardownRoom, fx::SyncMeshPeersFromRelay,
                 fx::MeshHeartbeat, fx::HelloAck, fx::AuthRejected, fx::NickIdentifyFailed, fx::NickAccepted,
                 fx::OpSucceeded, fx::FluxBalance, fx::PublishMeshRoster, fx::RoomChat, fx::RecvSealedDm,
                 fx::DmMailboxed, fx::DmMailboxFailed, fx::AckMailboxItem, fx::RecvSealedFile,
                 fx::RecvSealedCast, fx::RecvRoomEvent, fx::RecvRoomHeads, fx::RecvRoomWant, fx::RecvRoomEvents, fx::LobbyMemberChanged>;

// One effect; the index is its number (0..45). The variant's special members
// are compiled once, in effect.cpp, rather than in every file that moves
// effects around.
struct Effect : EffectVariant {
  using EffectVariant::EffectVariant;
  Effect();
  Effect(const Effect&);
  Effect(Effect&&) noexcept;
  Effect& operator=(const Effect&);
  Effect& operator=(Effect&&) noexcept;
  ~Effect();
};
static_assert(std::variant_size_v<EffectVariant> == 46);

using Effects = std::vector<Effect>;

}  // namespace tosk_daemon::react::effect
