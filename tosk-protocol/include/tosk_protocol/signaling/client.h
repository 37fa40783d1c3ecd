// What the daemon asks of the relay: the 37 `ClientMsg` kinds, the envelope
// that numbers them, and the user agent of the relay link. The relay decodes
// these bytes, so every variant keeps its index (its position in `ClientMsg`)
// and every field its order, reserved slots included. Plain values;
// thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/op_id.h"

namespace tosk_protocol::signaling {

namespace client {

// Nick fields here are plain texts: the daemon writes them and never reads a
// `ClientMsg` back, so no nick rules apply on this side.

#define TOSK_CLIENT_UNIT(Type, name)                                 \
  struct Type {                                                      \
    static constexpr std::string_view wire_name = name;              \
    static constexpr bool unit = true;                               \
    friend bool operator==(const Type&, const Type&) = default;      \
  }

// Never sent; kept so that every later index stays where the relay expects it.
TOSK_CLIENT_UNIT(Reserved0, "reserved_0");

// Fields are encoded in the order the fields() tuple lists them, so here the nick goes first and
// the peer key second; reordering the tuple changes the bytes the relay decodes.
struct Hello {
  static constexpr std::string_view wire_name = "hello";
  std::string nick;
  PeerKey peer_key;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &Hello::nick}, Field{"peer_key", &Hello::peer_key}};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The token is carried as an opaque string; nothing on this side checks its form or length.
struct Identify {
  static constexpr std::string_view wire_name = "identify";
  std::string token;
  static constexpr auto fields() { return std::tuple{Field{"token", &Identify::token}}; }
  friend bool operator==(const Identify&, const Identify&) = default;
};

// The nick is a plain string, so an empty or over-long nick is sent as it is.
struct Whois {
  static constexpr std::string_view wire_name = "whois";
  std::string nick;
  static constexpr auto fields() { return std::tuple{Field{"nick", &Whois::nick}}; }
  friend bool operator==(const Whois&, const Whois&) = default;
};

// Both fields are encoded even at their defaults: a limit of 0 is still written. An absent
// before_id is the codec's empty option, which differs from a present id of 0.
struct BbsList {
  static constexpr std::string_view wire_name = "bbs_list";
  std::uint32_t limit = 0;
  std::optional<std::int64_t> before_id;
  static constexpr auto fields() {
    return std::tuple{Field{"limit", &BbsList::limit}, Field{"before_id", &BbsList::before_id}};
  }
  friend bool operator==(const BbsList&, const BbsList&) = default;
};

// The subject comes before the text. Both are unbounded strings here, so any length limits are the
// relay's to enforce.
struct BbsPost {
  static constexpr std::string_view wire_name = "bbs_post";
  std::string subject;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"subject", &BbsPost::subject}, Field{"text", &BbsPost::text}};
  }
  friend bool operator==(const BbsPost&, const BbsPost&) = default;
};

// Same subject and text pair as BbsPost, but preceded by the thread being answered. The default
// thread_id of 0 is still sent if the caller leaves it unset.
struct BbsReply {
  static constexpr std::string_view wire_name = "bbs_reply";
  std::int64_t thread_id = 0;
  std::string subject;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &BbsReply::thread_id}, Field{"subject", &BbsReply::subject},
                      Field{"text", &BbsReply::text}};
  }
  friend bool operator==(const BbsReply&, const BbsReply&) = default;
};

// Same two-field layout as BbsDelete, with the target kind first and then the id. Only the variant
// index tells an upvote from a delete.
struct BbsUpvote {
  static constexpr std::string_view wire_name = "bbs_upvote";
  BbsTargetKind kind = BbsTargetKind::Thread;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"kind", &BbsUpvote::kind}, Field{"id", &BbsUpvote::id}};
  }
  friend bool operator==(const BbsUpvote&, const BbsUpvote&) = default;
};

// Names a board thread by its id alone.
struct BbsThread {
  static constexpr std::string_view wire_name = "bbs_thread";
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &BbsThread::id}}; }
  friend bool operator==(const BbsThread&, const BbsThread&) = default;
};

// Unit slot holding index 9, between BbsThread (8) and BbsSubscribe (10).
TOSK_CLIENT_UNIT(Reserved9, "reserved_9");

// `since_id` is the board command's own argument, passed on unchanged.
struct BbsSubscribe {
  // An absent since_id encodes as the empty option and stays distinct from a present 0.
  static constexpr std::string_view wire_name = "bbs_subscribe";
  std::optional<std::int64_t> since_id;
  static constexpr auto fields() { return std::tuple{Field{"since_id", &BbsSubscribe::since_id}}; }
  friend bool operator==(const BbsSubscribe&, const BbsSubscribe&) = default;
};

// Unit slot holding index 11, so RendezvousReserve keeps index 12.
TOSK_CLIENT_UNIT(Reserved11, "reserved_11");

// ChatMode has the single variant Chat, so this field is always the byte 0x00 on the wire.
struct RendezvousReserve {
  static constexpr std::string_view wire_name = "rendezvous_reserve";
  ChatMode mode = ChatMode::Chat;
  static constexpr auto fields() { return std::tuple{Field{"mode", &RendezvousReserve::mode}}; }
  friend bool operator==(const RendezvousReserve&, const RendezvousReserve&) = default;
};

// The hash goes before the key on the wire.
struct RendezvousJoin {
  // The hash comes first, so swapping the tuple entries would put the key where the relay reads
  // the hash.
  static constexpr std::string_view wire_name = "rendezvous_join";
  RendezvousHash hash;
  PeerKey peer_key;
  static constexpr auto fields() {
    return std::tuple{Field{"hash", &RendezvousJoin::hash}, Field{"peer_key", &RendezvousJoin::peer_key}};
  }
  friend bool operator==(const RendezvousJoin&, const RendezvousJoin&) = default;
};

// Asks about a rendezvous point by its hash. It shares its one-hash layout with RendezvousLeave;
// only the index (14 here, 15 there) tells them apart.
struct RendezvousPeers {
  static constexpr std::string_view wire_name = "rendezvous_peers";
  RendezvousHash hash;
  static constexpr auto fields() { return std::tuple{Field{"hash", &RendezvousPeers::hash}}; }
  friend bool operator==(const RendezvousPeers&, const RendezvousPeers&) = default;
};

// Index 15; its layout is identical to RendezvousPeers.
struct RendezvousLeave {
  static constexpr std::string_view wire_name = "rendezvous_leave";
  RendezvousHash hash;
  static constexpr auto fields() { return std::tuple{Field{"hash", &RendezvousLeave::hash}}; }
  friend bool operator==(const RendezvousLeave&, const RendezvousLeave&) = default;
};

// Addressed by nick only. SignalToDevice carries the same to and signal but adds a device key
// between them, and the two are different indices (16 and 26).
struct SignalToNick {
  static constexpr std::string_view wire_name = "signal_to_nick";
  std::string to;
  Signal signal;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &SignalToNick::to}, Field{"signal", &SignalToNick::signal}};
  }
  friend bool operator==(const SignalToNick&, const SignalToNick&) = default;
};

// The device's Ed25519 public signing key.
struct SignKey {
  // A fixed 32-byte array, so it encodes at a constant length with no length prefix from a
  // container.
  static constexpr std::string_view wire_name = "sign_key";
  ByteArray<32> key{};
  static constexpr auto fields() { return std::tuple{Field{"key", &SignKey::key}}; }
  friend bool operator==(const SignKey&, const SignKey&) = default;
};

// Sent to a nick without naming a device. The relay forwards the SealedDm but holds only its
// sender key, nonce and ciphertext.
struct RelayDm {
  static constexpr std::string_view wire_name = "relay_dm";
  std::string to;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayDm::to}, Field{"sealed", &RelayDm::sealed}};
  }
  friend bool operator==(const RelayDm&, const RelayDm&) = default;
};

// Never sent; holds its slot with the layout the relay still reads.
struct Reserved19 {
  // Both fields must stay in this order and with these types. Any change to them shifts nothing
  // else, yet it still alters what the relay would parse at index 19.
  static constexpr std::string_view wire_name = "reserved_19";
  std::string text;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"text", &Reserved19::text}, Field{"sealed", &Reserved19::sealed}};
  }
  friend bool operator==(const Reserved19&, const Reserved19&) = default;
};

// Joins the lobby of one board thread, named by its id.
struct ThreadLobbyJoin {
  static constexpr std::string_view wire_name = "thread_lobby_join";
  std::int64_t thread_id = 0;
  static constexpr auto fields() { return std::tuple{Field{"thread_id", &ThreadLobbyJoin::thread_id}}; }
  friend bool operator==(const ThreadLobbyJoin&, const ThreadLobbyJoin&) = default;
};

// Unit variant with no thread id, so leaving names no particular thread lobby.
TOSK_CLIENT_UNIT(ThreadLobbyLeave, "thread_lobby_leave");

// The thread id comes before the text on the wire.
struct ThreadLobbySay {
  static constexpr std::string_view wire_name = "thread_lobby_say";
  std::int64_t thread_id = 0;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &ThreadLobbySay::thread_id}, Field{"text", &ThreadLobbySay::text}};
  }
  friend bool operator==(const ThreadLobbySay&, const ThreadLobbySay&) = default;
};

// Acknowledges a mailbox entry by its 64-bit id.
struct MailboxAck {
  static constexpr std::string_view wire_name = "mailbox_ack";
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &MailboxAck::id}}; }
  friend bool operator==(const MailboxAck&, const MailboxAck&) = default;
};

// Nick, then device key, then the sealed body.
struct RelayDmToDevice {
  // RelayDmToDevice, RelayCastToDevice and RelayFileToDevice share this exact to, device_key,
  // sealed layout. The relay distinguishes them only by index (24, 25, 29). The SealedInner's
  // channel inside the ciphertext is a separate label the relay cannot see.
  static constexpr std::string_view wire_name = "relay_dm_to_device";
  std::string to;
  PeerKey device_key;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayDmToDevice::to}, Field{"device_key", &RelayDmToDevice::device_key},
                      Field{"sealed", &RelayDmToDevice::sealed}};
  }
  friend bool operator==(const RelayDmToDevice&, const RelayDmToDevice&) = default;
};

// Index 25; same layout as RelayDmToDevice, used to carry a peer message rather than a direct
// message.
struct RelayCastToDevice {
  static constexpr std::string_view wire_name = "relay_cast_to_device";
  std::string to;
  PeerKey device_key;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayCastToDevice::to},
                      Field{"device_key", &RelayCastToDevice::device_key},
                      Field{"sealed", &RelayCastToDevice::sealed}};
  }
  friend bool operator==(const RelayCastToDevice&, const RelayCastToDevice&) = default;
};

// The same nick and device-key addressing as the relay-to-device variants, but it carries a Signal
// (an offer or answer) instead of a sealed envelope.
struct SignalToDevice {
  static constexpr std::string_view wire_name = "signal_to_device";
  std::string to;
  PeerKey device_key;
  Signal signal;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &SignalToDevice::to}, Field{"device_key", &SignalToDevice::device_key},
                      Field{"signal", &SignalToDevice::signal}};
  }
  friend bool operator==(const SignalToDevice&, const SignalToDevice&) = default;
};

// The bundle's fields follow the index directly, as a one-value variant.
struct PrekeyBundleMsg {
  // Because newtype is set, the struct declares no fields(). What follows the index is
  // PrekeyBundle's own field order: device key, signed prekey, signature, sign key, one-time keys.
  static constexpr std::string_view wire_name = "prekey_bundle";
  static constexpr bool newtype = true;
  PrekeyBundle value;
  friend bool operator==(const PrekeyBundleMsg&, const PrekeyBundleMsg&) = default;
};

// Index 28, with the same kind-then-id layout as BbsUpvote at index 7.
struct BbsDelete {
  static constexpr std::string_view wire_name = "bbs_delete";
  BbsTargetKind kind = BbsTargetKind::Thread;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"kind", &BbsDelete::kind}, Field{"id", &BbsDelete::id}};
  }
  friend bool operator==(const BbsDelete&, const BbsDelete&) = default;
};

// Index 29; the sealed envelope's inner record would carry a SealedFileBody, whose data is capped
// at 102400 bytes by SealedFileBody::check on the receiving side.
struct RelayFileToDevice {
  static constexpr std::string_view wire_name = "relay_file_to_device";
  std::string to;
  PeerKey device_key;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayFileToDevice::to},
                      Field{"device_key", &RelayFileToDevice::device_key},
                      Field{"sealed", &RelayFileToDevice::sealed}};
  }
  friend bool operator==(const RelayFileToDevice&, const RelayFileToDevice&) = default;
};

// Acknowledges a stored file blob by id, in the same single-int64 form as MailboxAck.
struct FileBlobAck {
  static constexpr std::string_view wire_name = "file_blob_ack";
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &FileBlobAck::id}}; }
  friend bool operator==(const FileBlobAck&, const FileBlobAck&) = default;
};

// The key text comes first, then the lifetime in seconds as a uint32. A ttl_secs left at its
// default is sent as 0.
struct Claim {
  static constexpr std::string_view wire_name = "claim";
  std::string key;
  std::uint32_t ttl_secs = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"key", &Claim::key}, Field{"ttl_secs", &Claim::ttl_secs}};
  }
  friend bool operator==(const Claim&, const Claim&) = default;
};

// Names the claim by the same key text that Claim used.
struct ClaimRelease {
  static constexpr std::string_view wire_name = "claim_release";
  std::string key;
  static constexpr auto fields() { return std::tuple{Field{"key", &ClaimRelease::key}}; }
  friend bool operator==(const ClaimRelease&, const ClaimRelease&) = default;
};

// Unit variant with no arguments, at index 33.
TOSK_CLIENT_UNIT(Claims, "claims");

// The cohort counterpart of ThreadLobbyJoin, keyed by a cohort id instead of a thread id.
struct CohortLobbyJoin {
  static constexpr std::string_view wire_name = "cohort_lobby_join";
  std::int64_t cohort_id = 0;
  static constexpr auto fields() { return std::tuple{Field{"cohort_id", &CohortLobbyJoin::cohort_id}}; }
  friend bool operator==(const CohortLobbyJoin&, const CohortLobbyJoin&) = default;
};

// Unit variant like ThreadLobbyLeave, so it names no cohort.
TOSK_CLIENT_UNIT(CohortLobbyLeave, "cohort_lobby_leave");

// The cohort id comes first, then the text, mirroring ThreadLobbySay.
struct CohortLobbySay {
  static constexpr std::string_view wire_name = "cohort_lobby_say";
  std::int64_t cohort_id = 0;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortLobbySay::cohort_id}, Field{"text", &CohortLobbySay::text}};
  }
  friend bool operator==(const CohortLobbySay&, const CohortLobbySay&) = default;
};

#undef TOSK_CLIENT_UNIT

}  // namespace client

// The position of each alternative is its wire index (0..36).
struct ClientMsg
    : OneOf<client::Reserved0, client::Hello, client::Identify, client::Whois, client::BbsList,
            client::BbsPost, client::BbsReply, client::BbsUpvote, client::BbsThread, client::Reserved9,
            client::BbsSubscribe, client::Reserved11, client::RendezvousReserve, client::RendezvousJoin,
            client::RendezvousPeers, client::RendezvousLeave, client::SignalToNick, client::SignKey,
            client::RelayDm, client::Reserved19, client::ThreadLobbyJoin, client::ThreadLobbyLeave,
            client::ThreadLobbySay, client::MailboxAck, client::RelayDmToDevice,
            client::RelayCastToDevice, client::SignalToDevice, client::PrekeyBundleMsg, client::BbsDelete,
            client::RelayFileToDevice, client::FileBlobAck, client::Claim, client::ClaimRelease,
            client::Claims, client::CohortLobbyJoin, client::CohortLobbyLeave, client::CohortLobbySay> {
  using OneOf::OneOf;
  TOSK_ONE_OF_OUT_OF_LINE(ClientMsg);
};

}  // namespace tosk_protocol::signaling

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE(signaling::ClientMsg);
}  // namespace tosk_protocol

namespace tosk_protocol::signaling {
// Fails the build if an alternative is added or removed. Either change would shift or drop wire
// indices the relay decodes, so the list must be edited only by appending or by turning a slot
// into a reserved one.
static_assert(std::variant_size_v<ClientMsg::variant_type> == 37);

// One message to the relay; the outbox numbers every message it queues and
// always sends `op` present, so the relay's answer can find its waiter.
struct ClientEnvelope {
  // Encoded before msg. The type lets op be absent, which the codec writes as an empty option.
  std::optional<OpId> op;
  ClientMsg msg;
  static constexpr auto fields() {
    return std::tuple{Field{"op", &ClientEnvelope::op}, Field{"msg", &ClientEnvelope::msg}};
  }
  friend bool operator==(const ClientEnvelope&, const ClientEnvelope&) = default;
};

// The relay link's user agent: "tosk/0.42.28 wire/17".
std::string client_user_agent();

}  // namespace tosk_protocol::signaling
