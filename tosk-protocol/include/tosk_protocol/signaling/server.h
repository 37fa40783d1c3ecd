// What the relay tells the daemon: the 39 `ServerMsg` kinds (answers to
// operations and unsolicited pushes) with the mailbox payload they carry.
// Every variant keeps its index (its position in `ServerMsg`) and every field
// its order. Nick fields are read like user input, so one nick that fails the
// rules fails the whole message. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/claims.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/signaling/op_id.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol::signaling {

// `solicited` fields: present when the message answers an operation of this
// link (the number sent in `ClientEnvelope.op`), absent on a push.
using Solicited = std::optional<OpId>;

namespace mailbox {
// A mailbox item holding the text as is. Being a newtype, only the string follows the variant
// index, with no field name around it, the same way `Error` carries its `ProtocolError`.
struct Plain {
  static constexpr std::string_view wire_name = "Plain";
  static constexpr bool newtype = true;
  std::string value;
  friend bool operator==(const Plain&, const Plain&) = default;
};
// A mailbox item holding a `SealedDm`, encoded the same newtype way. In `MailboxPayload`, Plain is
// alternative 0 and Sealed is 1, so swapping the two would change how stored items decode.
struct Sealed {
  static constexpr std::string_view wire_name = "Sealed";
  static constexpr bool newtype = true;
  SealedDm value;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};
}  // namespace mailbox

// The content of a mailbox item.
struct MailboxPayload : OneOf<mailbox::Plain, mailbox::Sealed> {
  using OneOf::OneOf;
};

namespace server {

// Declares a variant with no data. Its `wire_name` is the stringized type name, so renaming the
// type through this macro also renames the variant on the JSON side; the same holds for
// `TOSK_SERVER_ONE`.
#define TOSK_SERVER_UNIT(Type)                                       \
  struct Type {                                                      \
    static constexpr std::string_view wire_name = #Type;             \
    static constexpr bool unit = true;                               \
    friend bool operator==(const Type&, const Type&) = default;      \
  }

// A one-field record variant: same bytes as its field, but JSON keeps the
// field's name.
#define TOSK_SERVER_ONE(Type, FieldType, field)                                        \
  struct Type {                                                                        \
    static constexpr std::string_view wire_name = #Type;                               \
    FieldType field{};                                                                 \
    static constexpr auto fields() { return std::tuple{Field{#field, &Type::field}}; } \
    friend bool operator==(const Type&, const Type&) = default;                        \
  }

// Index 0. Pong has no fields, not even `solicited`, so nothing in it names an operation this link
// sent.
TOSK_SERVER_UNIT(Pong);

// A refusal outside any operation; the error follows the index directly.
struct Error {
  // Hand-written variants spell `wire_name` as a literal. Renaming the struct leaves the wire name
  // as it was, unlike the macro-made variants above.
  static constexpr std::string_view wire_name = "Error";
  static constexpr bool newtype = true;
  ProtocolError value;
  friend bool operator==(const Error&, const Error&) = default;
};

// Success when `error` is absent.
struct OpResult {
  // Unlike the `Solicited` fields, `op_id` is not optional: every OpResult names the operation it
  // settles, so a decoder can always match it against the pending numbers.
  static constexpr std::string_view wire_name = "OpResult";
  OpId op_id;
  // A full ProtocolError, whereas RendezvousError and LobbyError carry only a code.
  std::optional<ProtocolError> error;
  static constexpr auto fields() {
    return std::tuple{Field{"op_id", &OpResult::op_id}, Field{"error", &OpResult::error}};
  }
  friend bool operator==(const OpResult&, const OpResult&) = default;
};

// Index 3. Its one Nick is checked on decode like user input, so a nick that breaks the rules
// fails the whole ServerMsg instead of yielding a HelloAck with a bad name.
TOSK_SERVER_ONE(HelloAck, Nick, nick);

// Index 4. It has no `solicited` field, so nothing in it ties it to an operation number. `nick`
// may be absent while `ok` and `msg` are always present.
struct NickResult {
  static constexpr std::string_view wire_name = "NickResult";
  bool ok = false;
  std::string msg;
  std::optional<Nick> nick;
  static constexpr auto fields() {
    return std::tuple{Field{"ok", &NickResult::ok}, Field{"msg", &NickResult::msg},
                      Field{"nick", &NickResult::nick}};
  }
  friend bool operator==(const NickResult&, const NickResult&) = default;
};

// Index 5. Seven fields in this order; `device_keys` may be an empty list, and both `peer_key` and
// `prekey` may be absent. As with every Nick field, a bad `nick` fails the entire message.
struct WhoisResult {
  static constexpr std::string_view wire_name = "WhoisResult";
  Solicited solicited;
  Nick nick;
  bool online = false;
  LastSeen last_seen;
  std::optional<PeerKey> peer_key;
  std::vector<PeerKey> device_keys;
  std::optional<PrekeyGrant> prekey;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &WhoisResult::solicited}, Field{"nick", &WhoisResult::nick},
                      Field{"online", &WhoisResult::online}, Field{"last_seen", &WhoisResult::last_seen},
                      Field{"peer_key", &WhoisResult::peer_key},
                      Field{"device_keys", &WhoisResult::device_keys},
                      Field{"prekey", &WhoisResult::prekey}};
  }
  friend bool operator==(const WhoisResult&, const WhoisResult&) = default;
};

// Index 6. `threads` may be empty; `solicited` comes first here as in every variant that has it.
struct BbsThreads {
  static constexpr std::string_view wire_name = "BbsThreads";
  Solicited solicited;
  std::vector<::tosk_protocol::BbsThread> threads;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &BbsThreads::solicited}, Field{"threads", &BbsThreads::threads}};
  }
  friend bool operator==(const BbsThreads&, const BbsThreads&) = default;
};

// Index 7. Returns one thread together with its replies; `replies` may be empty.
struct BbsThreadView {
  static constexpr std::string_view wire_name = "BbsThreadView";
  Solicited solicited;
  ::tosk_protocol::BbsThread thread;
  std::vector<::tosk_protocol::BbsReply> replies;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &BbsThreadView::solicited}, Field{"thread", &BbsThreadView::thread},
                      Field{"replies", &BbsThreadView::replies}};
  }
  friend bool operator==(const BbsThreadView&, const BbsThreadView&) = default;
};

// Index 8. `id` is a signed 64-bit number, the same type as the `thread_id` and `cohort_id` fields
// further down.
struct BbsPostOk {
  static constexpr std::string_view wire_name = "BbsPostOk";
  Solicited solicited;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &BbsPostOk::solicited}, Field{"id", &BbsPostOk::id}};
  }
  friend bool operator==(const BbsPostOk&, const BbsPostOk&) = default;
};

// Indices 9 and 10. These have no `solicited` field, so they only arrive as pushes. JSON wraps the
// value under "thread" or "reply", while the bytes are exactly those of the field.
TOSK_SERVER_ONE(BbsNewThread, ::tosk_protocol::BbsThread, thread);
TOSK_SERVER_ONE(BbsNewReply, ::tosk_protocol::BbsReply, reply);

// Index 11. It carries the same Flux as BbsFluxUpdate (index 12), but with `solicited` in front,
// so a solicited answer and a push stay distinct variants.
struct BbsFluxResult {
  static constexpr std::string_view wire_name = "BbsFluxResult";
  Solicited solicited;
  Flux flux;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &BbsFluxResult::solicited}, Field{"flux", &BbsFluxResult::flux}};
  }
  friend bool operator==(const BbsFluxResult&, const BbsFluxResult&) = default;
};

// Index 12. It is the push form of BbsFluxResult; its bytes are just the Flux.
TOSK_SERVER_ONE(BbsFluxUpdate, Flux, flux);

// Index 13. `mode` defaults to ChatMode::Chat when the struct is built in code; the decoder still
// reads it from the wire as the third field.
struct RendezvousReserved {
  static constexpr std::string_view wire_name = "RendezvousReserved";
  Solicited solicited;
  RendezvousHash hash;
  ChatMode mode = ChatMode::Chat;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &RendezvousReserved::solicited},
                      Field{"hash", &RendezvousReserved::hash}, Field{"mode", &RendezvousReserved::mode}};
  }
  friend bool operator==(const RendezvousReserved&, const RendezvousReserved&) = default;
};

// Index 14. Here `mode` is the fourth field, after `peers`, not the third as in
// RendezvousReserved, so the two must not be decoded with one field layout.
struct RendezvousPeers {
  static constexpr std::string_view wire_name = "RendezvousPeers";
  Solicited solicited;
  RendezvousHash hash;
  std::vector<PeerRecord> peers;
  ChatMode mode = ChatMode::Chat;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &RendezvousPeers::solicited}, Field{"hash", &RendezvousPeers::hash},
                      Field{"peers", &RendezvousPeers::peers}, Field{"mode", &RendezvousPeers::mode}};
  }
  friend bool operator==(const RendezvousPeers&, const RendezvousPeers&) = default;
};

// Index 15. A unit variant, so its index alone says all it has to say.
TOSK_SERVER_UNIT(RendezvousOk);
// Indices 16 and 17 share one shape, a bare ProtocolErrorCode. Only the index tells a rendezvous
// refusal from a lobby one, so their order in ServerMsg must stay as it is.
TOSK_SERVER_ONE(RendezvousError, ProtocolErrorCode, code);
TOSK_SERVER_ONE(LobbyError, ProtocolErrorCode, code);

// Index 18. `from` is a Nick and is checked on decode, so a signal from a badly named sender fails
// the whole message.
struct SignalRecv {
  static constexpr std::string_view wire_name = "SignalRecv";
  Nick from;
  Signal signal;
  static constexpr auto fields() {
    return std::tuple{Field{"from", &SignalRecv::from}, Field{"signal", &SignalRecv::signal}};
  }
  friend bool operator==(const SignalRecv&, const SignalRecv&) = default;
};

// Index 19. It has the same three fields, in the same order, as RelayCastRecv at index 20; nothing
// but the index tells a direct message from a cast.
struct RelayDmRecv {
  static constexpr std::string_view wire_name = "RelayDmRecv";
  Nick from;
  SealedDm sealed;
  TimestampSecs ts = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"from", &RelayDmRecv::from}, Field{"sealed", &RelayDmRecv::sealed},
                      Field{"ts", &RelayDmRecv::ts}};
  }
  friend bool operator==(const RelayDmRecv&, const RelayDmRecv&) = default;
};

// Index 20. `ts` is in seconds (TimestampSecs) and defaults to 0 only when built in code.
struct RelayCastRecv {
  static constexpr std::string_view wire_name = "RelayCastRecv";
  Nick from;
  SealedDm sealed;
  TimestampSecs ts = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"from", &RelayCastRecv::from}, Field{"sealed", &RelayCastRecv::sealed},
                      Field{"ts", &RelayCastRecv::ts}};
  }
  friend bool operator==(const RelayCastRecv&, const RelayCastRecv&) = default;
};

// Index 21. `thread_id` is the number that the later ThreadLobbyMemberAdded,
// ThreadLobbyMemberRemoved and ThreadLobbyClosed pushes refer back to; `roster` and `history` may
// both be empty.
struct ThreadLobbyJoined {
  static constexpr std::string_view wire_name = "ThreadLobbyJoined";
  std::int64_t thread_id = 0;
  std::vector<RosterEntry> roster;
  std::vector<ThreadChatEntry> history;
  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &ThreadLobbyJoined::thread_id},
                      Field{"roster", &ThreadLobbyJoined::roster},
                      Field{"history", &ThreadLobbyJoined::history}};
  }
  friend bool operator==(const ThreadLobbyJoined&, const ThreadLobbyJoined&) = default;
};

// Index 22. It wraps one ThreadChatEntry, the same type as the items of
// `ThreadLobbyJoined.history`.
TOSK_SERVER_ONE(ThreadLobbyChat, ThreadChatEntry, entry);

// Index 23. Its layout is the same as ThreadLobbyMemberRemoved (index 24), so only the index tells
// an addition from a removal.
struct ThreadLobbyMemberAdded {
  static constexpr std::string_view wire_name = "ThreadLobbyMemberAdded";
  std::int64_t thread_id = 0;
  Nick nick;
  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &ThreadLobbyMemberAdded::thread_id},
                      Field{"nick", &ThreadLobbyMemberAdded::nick}};
  }
  friend bool operator==(const ThreadLobbyMemberAdded&, const ThreadLobbyMemberAdded&) = default;
};

struct ThreadLobbyMemberRemoved {
  static constexpr std::string_view wire_name = "ThreadLobbyMemberRemoved";
  std::int64_t thread_id = 0;
  Nick nick;
  static constexpr auto fields() {
    return std::tuple{Field{"thread_id", &ThreadLobbyMemberRemoved::thread_id},
                      Field{"nick", &ThreadLobbyMemberRemoved::nick}};
  }
  friend bool operator==(const ThreadLobbyMemberRemoved&, const ThreadLobbyMemberRemoved&) = default;
};

// Index 25. For example, thread 7 closing encodes as index 25 followed by the int64 7, while JSON
// writes {"thread_id":7} under the name "ThreadLobbyClosed".
TOSK_SERVER_ONE(ThreadLobbyClosed, std::int64_t, thread_id);

// Index 26. Names the recipient `to` and an `id`; it has no `solicited` field.
struct RelayDmMailboxed {
  static constexpr std::string_view wire_name = "RelayDmMailboxed";
  Nick to;
  std::int64_t id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayDmMailboxed::to}, Field{"id", &RelayDmMailboxed::id}};
  }
  friend bool operator==(const RelayDmMailboxed&, const RelayDmMailboxed&) = default;
};

// Acknowledged with `mailbox_ack` of `id`.
struct MailboxItem {
  // Index 27. The payload is a MailboxPayload, so one item holds either plain text or a SealedDm.
  // `late` is a plain flag decoded in fourth place, before the payload.
  static constexpr std::string_view wire_name = "MailboxItem";
  std::int64_t id = 0;
  Nick from;
  TimestampSecs ts = 0;
  bool late = false;
  MailboxPayload payload;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &MailboxItem::id}, Field{"from", &MailboxItem::from},
                      Field{"ts", &MailboxItem::ts}, Field{"late", &MailboxItem::late},
                      Field{"payload", &MailboxItem::payload}};
  }
  friend bool operator==(const MailboxItem&, const MailboxItem&) = default;
};

// Index 28. `queued` is an unsigned 32-bit count, so the decoder rejects anything past that width.
struct RelayFileStored {
  static constexpr std::string_view wire_name = "RelayFileStored";
  Nick to;
  std::int64_t id = 0;
  std::uint32_t queued = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"to", &RelayFileStored::to}, Field{"id", &RelayFileStored::id},
                      Field{"queued", &RelayFileStored::queued}};
  }
  friend bool operator==(const RelayFileStored&, const RelayFileStored&) = default;
};

// Acknowledged with `file_blob_ack` of `id`.
struct FileBlobItem {
  // Index 29. It is shaped like MailboxItem, but without `late`, and its content is always a
  // SealedDm rather than a MailboxPayload choice.
  static constexpr std::string_view wire_name = "FileBlobItem";
  std::int64_t id = 0;
  Nick from;
  TimestampSecs ts = 0;
  SealedDm sealed;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &FileBlobItem::id}, Field{"from", &FileBlobItem::from},
                      Field{"ts", &FileBlobItem::ts}, Field{"sealed", &FileBlobItem::sealed}};
  }
  friend bool operator==(const FileBlobItem&, const FileBlobItem&) = default;
};

// Index 30. `holder` may be absent. `expires_ts` is always present on the wire, even when
// `granted` is false.
struct ClaimResult {
  static constexpr std::string_view wire_name = "ClaimResult";
  Solicited solicited;
  std::string key;
  bool granted = false;
  std::optional<Nick> holder;
  TimestampSecs expires_ts = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &ClaimResult::solicited}, Field{"key", &ClaimResult::key},
                      Field{"granted", &ClaimResult::granted}, Field{"holder", &ClaimResult::holder},
                      Field{"expires_ts", &ClaimResult::expires_ts}};
  }
  friend bool operator==(const ClaimResult&, const ClaimResult&) = default;
};

// Index 31. `claims` may be an empty list.
struct ClaimsResult {
  static constexpr std::string_view wire_name = "ClaimsResult";
  Solicited solicited;
  std::vector<ClaimEntry> claims;
  static constexpr auto fields() {
    return std::tuple{Field{"solicited", &ClaimsResult::solicited}, Field{"claims", &ClaimsResult::claims}};
  }
  friend bool operator==(const ClaimsResult&, const ClaimsResult&) = default;
};

// Index 32. It mirrors ThreadLobbyJoined, but keyed by `cohort_id` and with CohortChatEntry
// history; the two are distinct types and indices and are not interchangeable.
struct CohortLobbyJoined {
  static constexpr std::string_view wire_name = "CohortLobbyJoined";
  std::int64_t cohort_id = 0;
  std::vector<RosterEntry> roster;
  std::vector<CohortChatEntry> history;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortLobbyJoined::cohort_id},
                      Field{"roster", &CohortLobbyJoined::roster},
                      Field{"history", &CohortLobbyJoined::history}};
  }
  friend bool operator==(const CohortLobbyJoined&, const CohortLobbyJoined&) = default;
};

// Index 33. It wraps one CohortChatEntry, the same type as `CohortLobbyJoined.history`.
TOSK_SERVER_ONE(CohortLobbyChat, CohortChatEntry, entry);

// Index 34. It has the same layout as CohortLobbyMemberRemoved (index 35); only the index
// separates them.
struct CohortLobbyMemberAdded {
  static constexpr std::string_view wire_name = "CohortLobbyMemberAdded";
  std::int64_t cohort_id = 0;
  Nick nick;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortLobbyMemberAdded::cohort_id},
                      Field{"nick", &CohortLobbyMemberAdded::nick}};
  }
  friend bool operator==(const CohortLobbyMemberAdded&, const CohortLobbyMemberAdded&) = default;
};

struct CohortLobbyMemberRemoved {
  static constexpr std::string_view wire_name = "CohortLobbyMemberRemoved";
  std::int64_t cohort_id = 0;
  Nick nick;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortLobbyMemberRemoved::cohort_id},
                      Field{"nick", &CohortLobbyMemberRemoved::nick}};
  }
  friend bool operator==(const CohortLobbyMemberRemoved&, const CohortLobbyMemberRemoved&) = default;
};

// The cohort was deleted or this user was removed from it.
TOSK_SERVER_ONE(CohortLobbyClosed, std::int64_t, cohort_id);

// Index 37. It carries a BbsThread like BbsNewThread, with the owning `cohort_id` added in front.
struct CohortBoardNewThread {
  static constexpr std::string_view wire_name = "CohortBoardNewThread";
  std::int64_t cohort_id = 0;
  ::tosk_protocol::BbsThread thread;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortBoardNewThread::cohort_id},
                      Field{"thread", &CohortBoardNewThread::thread}};
  }
  friend bool operator==(const CohortBoardNewThread&, const CohortBoardNewThread&) = default;
};

// Index 38, the last alternative. A new server kind appended after it takes index 39, and the
// static_assert below must then be raised to match.
struct CohortBoardNewReply {
  static constexpr std::string_view wire_name = "CohortBoardNewReply";
  std::int64_t cohort_id = 0;
  ::tosk_protocol::BbsReply reply;
  static constexpr auto fields() {
    return std::tuple{Field{"cohort_id", &CohortBoardNewReply::cohort_id},
                      Field{"reply", &CohortBoardNewReply::reply}};
  }
  friend bool operator==(const CohortBoardNewReply&, const CohortBoardNewReply&) = default;
};

#undef TOSK_SERVER_ONE
#undef TOSK_SERVER_UNIT

}  // namespace server

// The position of each alternative is its wire index (0..38).
struct ServerMsg
    : OneOf<server::Pong, server::Error, server::OpResult, server::HelloAck, server::NickResult,
            server::WhoisResult, server::BbsThreads, server::BbsThreadView, server::BbsPostOk,
            server::BbsNewThread, server::BbsNewReply, server::BbsFluxResult, server::BbsFluxUpdate,
            server::RendezvousReserved, server::RendezvousPeers, server::RendezvousOk,
            server::RendezvousError, server::LobbyError, server::SignalRecv, server::RelayDmRecv,
            server::RelayCastRecv, server::ThreadLobbyJoined, server::ThreadLobbyChat,
            server::ThreadLobbyMemberAdded, server::ThreadLobbyMemberRemoved, server::ThreadLobbyClosed,
            server::RelayDmMailboxed, server::MailboxItem, server::RelayFileStored, server::FileBlobItem,
            server::ClaimResult, server::ClaimsResult, server::CohortLobbyJoined, server::CohortLobbyChat,
            server::CohortLobbyMemberAdded, server::CohortLobbyMemberRemoved, server::CohortLobbyClosed,
            server::CohortBoardNewThread, server::CohortBoardNewReply> {
  using OneOf::OneOf;
  // Placed inside the struct so the OneOf machinery for ServerMsg is declared here, instead of
  // being spelled out for all 39 alternatives in every file that includes this header.
  TOSK_ONE_OF_OUT_OF_LINE(ServerMsg);
};

}  // namespace tosk_protocol::signaling

namespace tosk_protocol {
// Gives ServerMsg a Codec specialization, declared out of line, in the namespace where Codec
// lives, alongside specializations such as Codec<OpId>.
TOSK_CODEC_OUT_OF_LINE(signaling::ServerMsg);
}  // namespace tosk_protocol

namespace tosk_protocol::signaling {
// Adding or removing an alternative breaks this check at compile time. New kinds belong at the end
// so that indices 0..38 keep meaning what they mean to relays already running.
static_assert(std::variant_size_v<ServerMsg::variant_type> == 39);

// The relay link takes no message larger than this.
inline constexpr std::size_t relay_msg_limit = 1048576;

// Decodes one `ServerMsg` from the bytes of one unwrapped payload frame. A
// payload over `relay_msg_limit` fails with `TooLarge` before any byte is
// read; otherwise the first decoding error decides. Trailing bytes are ignored.
std::expected<ServerMsg, DecodeError> decode_server_msg(ByteView payload);

}  // namespace tosk_protocol::signaling
