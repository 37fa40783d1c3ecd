// The daemon's typed answer to one command: 58 alternatives, numbered by
// their order below. That order is the binary tag and must never change;
// `lobby_ok` is never produced but keeps its place so the later numbers hold.
// Binary: the index as a varint, then the fields in order (a newtype: its
// record). JSON: {"wire_name":{...fields...}}; the value form sorts members
// and refuses a flux above 64 bits ("number out of range"). Responses are
// read back only from the binary form. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bbs.h"
#include "tosk_protocol/claims.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_payloads.h"
#include "tosk_protocol/event_record.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/records_focus.h"
#include "tosk_protocol/records_inbox.h"
#include "tosk_protocol/records_lobby.h"
#include "tosk_protocol/records_net_diag.h"
#include "tosk_protocol/records_policy.h"
#include "tosk_protocol/records_quiet.h"
#include "tosk_protocol/records_status.h"
#include "tosk_protocol/room_list_item.h"

namespace tosk_protocol {

namespace resp {

// Tag 0, so its binary form is the varint 0 followed by one bool. Unlike most flags in this file,
// subscribed defaults to true, so a default-constructed value already carries true.
struct Subscribed {  // 0
  static constexpr std::string_view wire_name = "subscribed";
  bool subscribed = true;
  static constexpr auto fields() {
    // The tuple order is the order the binary form writes and reads the members. Reordering
    // entries, or inserting one before an existing member, changes what every existing reader
    // decodes.
    return std::tuple{Field{"subscribed", &Subscribed::subscribed}};
  }
  // Defaulted, so it compares every non-static member in declaration order. wire_name is static
  // and plays no part, so two values are equal exactly when their fields are.
  friend bool operator==(const Subscribed&, const Subscribed&) = default;
};

// Tag 1: the varint 1, then one bool that defaults to true, like Subscribed.
struct ShuttingDown {  // 1
  static constexpr std::string_view wire_name = "shutting_down";
  bool shutting_down = true;
  static constexpr auto fields() {
    return std::tuple{Field{"shutting_down", &ShuttingDown::shutting_down}};
  }
  friend bool operator==(const ShuttingDown&, const ShuttingDown&) = default;
};

// Tag 2 and a newtype. There is no fields() tuple; the binary form is the varint 2 followed
// directly by the StatusResponse members in their own order, ending with policy_notice.
struct Status {  // 2
  static constexpr std::string_view wire_name = "status";
  static constexpr bool newtype = true;
  // Its rooms come from status_rooms, so numbered rooms and root hashes never appear here. Only
  // RoomList carries those.
  StatusResponse value;
  friend bool operator==(const Status&, const Status&) = default;
};

// flux is an optional 128-bit count. The binary form carries the full width, but the JSON value
// form refuses anything above 18446744073709551615 with "number out of range". A balance of 2^64,
// for example, encodes in binary but not as a JSON value.
struct Whoami {  // 3
  static constexpr std::string_view wire_name = "whoami";
  std::string nick;
  std::string fingerprint;
  std::optional<u128> flux;
  // Order nick, fingerprint, flux; flux is last, so adding a member after it keeps existing
  // readers aligned on the first three.
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &Whoami::nick}, Field{"fingerprint", &Whoami::fingerprint},
                      Field{"flux", &Whoami::flux}};
  }
  friend bool operator==(const Whoami&, const Whoami&) = default;
};

// Tag 4: two strings in binary order, nick and then peer_key_hex.
struct IdCard {  // 4
  static constexpr std::string_view wire_name = "id_card";
  std::string nick;
  std::string peer_key_hex;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &IdCard::nick}, Field{"peer_key_hex", &IdCard::peer_key_hex}};
  }
  friend bool operator==(const IdCard&, const IdCard&) = default;
};

// Tag 5, a newtype around SnapshotResponse. Compared with Status, it adds fingerprint, contacts
// and a per-conversation backlog map. It has no relay state or policy_notice, so a client wanting
// those asks for Status.
struct Snapshot {  // 5
  static constexpr std::string_view wire_name = "snapshot";
  static constexpr bool newtype = true;
  SnapshotResponse value;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// sent defaults to false, and nick is written whatever sent holds.
struct Login {  // 6
  static constexpr std::string_view wire_name = "login";
  bool sent = false;
  std::string nick;
  static constexpr auto fields() {
    return std::tuple{Field{"sent", &Login::sent}, Field{"nick", &Login::nick}};
  }
  friend bool operator==(const Login&, const Login&) = default;
};

struct Logout {  // 7
  static constexpr std::string_view wire_name = "logout";
  bool done = false;
  static constexpr auto fields() { return std::tuple{Field{"done", &Logout::done}}; }
  friend bool operator==(const Logout&, const Logout&) = default;
};

// sent defaults to true and op_id to 0, so a value built without an id writes the varint 8, true,
// then 0.
struct Sent {  // 8
  static constexpr std::string_view wire_name = "sent";
  bool sent = true;
  std::uint64_t op_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"sent", &Sent::sent}, Field{"op_id", &Sent::op_id}};
  }
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The id is a signed 64-bit value, the same type LobbyJoined uses for thread_id and
// LobbyCurrentResponse uses for its thread id.
struct BbsPosted {  // 9
  static constexpr std::string_view wire_name = "bbs_posted";
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &BbsPosted::id}}; }
  friend bool operator==(const BbsPosted&, const BbsPosted&) = default;
};

struct BbsList {  // 10
  static constexpr std::string_view wire_name = "bbs_list";
  std::vector<BbsThread> threads;
  static constexpr auto fields() { return std::tuple{Field{"threads", &BbsList::threads}}; }
  friend bool operator==(const BbsList&, const BbsList&) = default;
};

// The thread record comes first and its replies after it, in vector order.
struct BbsThreadView {  // 11
  static constexpr std::string_view wire_name = "bbs_thread_view";
  BbsThread thread;
  std::vector<BbsReply> replies;
  static constexpr auto fields() {
    return std::tuple{Field{"thread", &BbsThreadView::thread},
                      Field{"replies", &BbsThreadView::replies}};
  }
  friend bool operator==(const BbsThreadView&, const BbsThreadView&) = default;
};

// cap is an 8-bit unsigned count, so it can only hold 0 through 255. code and mode are free
// strings; nothing in this type checks their content.
struct RoomCreated {  // 12
  static constexpr std::string_view wire_name = "room_created";
  std::string room_id;
  std::string code;
  std::string mode;
  std::uint8_t cap = 0;
  bool focused = false;
  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RoomCreated::room_id}, Field{"code", &RoomCreated::code},
                      Field{"mode", &RoomCreated::mode}, Field{"cap", &RoomCreated::cap},
                      Field{"focused", &RoomCreated::focused}};
  }
  friend bool operator==(const RoomCreated&, const RoomCreated&) = default;
};

// joined and focused are independent flags, both false by default.
struct RoomAccepted {  // 13
  static constexpr std::string_view wire_name = "room_accepted";
  std::string room_id;
  bool joined = false;
  bool focused = false;
  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RoomAccepted::room_id},
                      Field{"joined", &RoomAccepted::joined},
                      Field{"focused", &RoomAccepted::focused}};
  }
  friend bool operator==(const RoomAccepted&, const RoomAccepted&) = default;
};

// left is a string here, while LobbyLeft::left is a signed 64-bit integer. The member name is
// shared, but the two tags decode different types.
struct RoomLeft {  // 14
  static constexpr std::string_view wire_name = "room_left";
  std::string left;
  static constexpr auto fields() { return std::tuple{Field{"left", &RoomLeft::left}}; }
  friend bool operator==(const RoomLeft&, const RoomLeft&) = default;
};

// destroyed is written before room_id, so a reader sees the outcome before learning which room it
// concerns.
struct RoomDestroyed {  // 15
  static constexpr std::string_view wire_name = "room_destroyed";
  bool destroyed = false;
  std::string room_id;
  static constexpr auto fields() {
    return std::tuple{Field{"destroyed", &RoomDestroyed::destroyed},
                      Field{"room_id", &RoomDestroyed::room_id}};
  }
  friend bool operator==(const RoomDestroyed&, const RoomDestroyed&) = default;
};

// This is the one response whose RoomListItem entries may carry a root hash and numbered rooms.
// Status and Snapshot pass theirs through status_rooms, which drops both.
struct RoomList {  // 16
  static constexpr std::string_view wire_name = "room_list";
  std::vector<RoomListItem> rooms;
  static constexpr auto fields() { return std::tuple{Field{"rooms", &RoomList::rooms}}; }
  friend bool operator==(const RoomList&, const RoomList&) = default;
};

// room_id names the room and messages is its event list.
struct RoomMessages {  // 17
  static constexpr std::string_view wire_name = "room_messages";
  std::string room_id;
  wire::EventList messages;
  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RoomMessages::room_id},
                      Field{"messages", &RoomMessages::messages}};
  }
  friend bool operator==(const RoomMessages&, const RoomMessages&) = default;
};

// root_hash is a plain string written between room_id and lines. Changing that order changes the
// binary layout.
struct RoomTranscript {  // 18
  static constexpr std::string_view wire_name = "room_transcript";
  std::string room_id;
  std::string root_hash;
  std::vector<std::string> lines;
  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &RoomTranscript::room_id},
                      Field{"root_hash", &RoomTranscript::root_hash},
                      Field{"lines", &RoomTranscript::lines}};
  }
  friend bool operator==(const RoomTranscript&, const RoomTranscript&) = default;
};

// members are plain nick strings here. LobbyCurrent wraps each nick in a LobbyMember record, so
// the two shapes are not interchangeable.
struct LobbyJoined {  // 19
  static constexpr std::string_view wire_name = "lobby_joined";
  std::string room_id;
  std::int64_t thread_id = 0;
  std::vector<std::string> members;
  bool focused = false;
  static constexpr auto fields() {
    return std::tuple{
        Field{"room_id", &LobbyJoined::room_id}, Field{"thread_id", &LobbyJoined::thread_id},
        Field{"members", &LobbyJoined::members}, Field{"focused", &LobbyJoined::focused}};
  }
  friend bool operator==(const LobbyJoined&, const LobbyJoined&) = default;
};

// Same shape as CohortLobbyJoinAccepted at tag 56, with thread_id in place of cohort_id. thread_id
// is optional and may be absent even when accepted is true.
struct LobbyJoinAccepted {  // 20
  static constexpr std::string_view wire_name = "lobby_join_accepted";
  bool accepted = false;
  std::optional<std::int64_t> thread_id;
  static constexpr auto fields() {
    return std::tuple{Field{"accepted", &LobbyJoinAccepted::accepted},
                      Field{"thread_id", &LobbyJoinAccepted::thread_id}};
  }
  friend bool operator==(const LobbyJoinAccepted&, const LobbyJoinAccepted&) = default;
};

// left is the numeric id of the lobby left, a signed 64-bit value.
struct LobbyLeft {  // 21
  static constexpr std::string_view wire_name = "lobby_left";
  std::int64_t left = 0;
  static constexpr auto fields() { return std::tuple{Field{"left", &LobbyLeft::left}}; }
  friend bool operator==(const LobbyLeft&, const LobbyLeft&) = default;
};

// Tag 22, a newtype around LobbyCurrentResponse. Its thread_id holds either a board thread's id or
// a cohort's id, and room_id reads "#N" or "c#N". members may be empty when there is no roster.
struct LobbyCurrent {  // 22
  static constexpr std::string_view wire_name = "lobby_current";
  static constexpr bool newtype = true;
  LobbyCurrentResponse value;
  friend bool operator==(const LobbyCurrent&, const LobbyCurrent&) = default;
};

// Tag 23 is kept so later tags hold. Deleting this struct, or its entry in CmdResponse, would
// shift SendResult from 24 to 23 and every later alternative down by one. Existing binary would
// then decode as the wrong alternative, and the static_assert would fail too.
struct LobbyOk {  // 23
  static constexpr std::string_view wire_name = "lobby_ok";
  bool ok = false;
  static constexpr auto fields() { return std::tuple{Field{"ok", &LobbyOk::ok}}; }
  friend bool operator==(const LobbyOk&, const LobbyOk&) = default;
};

// delivered is an unsigned 64-bit count; queued and msg_id follow in that order.
struct SendResult {  // 24
  static constexpr std::string_view wire_name = "send_result";
  std::uint64_t delivered = 0;
  bool queued = false;
  std::uint64_t msg_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"delivered", &SendResult::delivered},
                      Field{"queued", &SendResult::queued}, Field{"msg_id", &SendResult::msg_id}};
  }
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

struct SendRelayed {  // 25
  static constexpr std::string_view wire_name = "send_relayed";
  std::uint64_t delivered = 0;
  bool relayed = false;
  // A direct message: kept on disk and sent again until its recipient's
  // daemon acknowledges it. False when it went once: its recipient's device
  // has not acknowledged a message of the sender's through the relay yet,
  // or it could not be kept. Last, so a reader that predates it stops before it.
  bool kept = false;
  // kept is the tuple's last entry, so a reader that stops after relayed still decodes delivered
  // and relayed correctly.
  static constexpr auto fields() {
    return std::tuple{Field{"delivered", &SendRelayed::delivered},
                      Field{"relayed", &SendRelayed::relayed}, Field{"kept", &SendRelayed::kept}};
  }
  friend bool operator==(const SendRelayed&, const SendRelayed&) = default;
};

// Has no members: the empty tuple means the binary form is the varint 26 alone, and every two
// values compare equal.
struct SendRelayUnconfirmed {  // 26
  static constexpr std::string_view wire_name = "send_relay_unconfirmed";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const SendRelayUnconfirmed&, const SendRelayUnconfirmed&) = default;
};

// last_seen is signed 64-bit and written even when online is true. peer_key is optional, and
// device_keys may be empty.
struct Whois {  // 27
  static constexpr std::string_view wire_name = "whois";
  std::string nick;
  bool online = false;
  std::int64_t last_seen = 0;
  std::optional<std::string> peer_key;
  std::vector<std::string> device_keys;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &Whois::nick}, Field{"online", &Whois::online},
                      Field{"last_seen", &Whois::last_seen}, Field{"peer_key", &Whois::peer_key},
                      Field{"device_keys", &Whois::device_keys}};
  }
  friend bool operator==(const Whois&, const Whois&) = default;
};

// Tag 28, a newtype around NetDiagResponse. Its nat is the text of a NatClass, and verdict is
// net_verdict's IPv6 sentence, a space, then the NAT sentence.
struct NetDiag {  // 28
  static constexpr std::string_view wire_name = "net_diag";
  static constexpr bool newtype = true;
  NetDiagResponse value;
  friend bool operator==(const NetDiag&, const NetDiag&) = default;
};

// lines and entries are two separate vectors. entries holds one InboxEntry per conversation whose
// latest event is a chat item, so conversations whose latest event is not a chat item yield no
// entry.
struct Inbox {  // 29
  static constexpr std::string_view wire_name = "inbox";
  std::vector<std::string> lines;
  std::vector<InboxEntry> entries;
  static constexpr auto fields() {
    return std::tuple{Field{"lines", &Inbox::lines}, Field{"entries", &Inbox::entries}};
  }
  friend bool operator==(const Inbox&, const Inbox&) = default;
};

// unread counts are 32-bit and capped rather than wrapped. A conversation with 5000000000 unread
// records reports 4294967295, not 705032704. cursor is written last, after messages.
struct InboxList {  // 30
  static constexpr std::string_view wire_name = "inbox_list";
  std::vector<std::string> lines;
  std::vector<InboxUnread> unread;
  std::vector<InboxMessage> messages;
  std::uint64_t cursor = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"lines", &InboxList::lines}, Field{"unread", &InboxList::unread},
                      Field{"messages", &InboxList::messages}, Field{"cursor", &InboxList::cursor}};
  }
  friend bool operator==(const InboxList&, const InboxList&) = default;
};

// Echoes the consumer name and the cursor recorded for it, in that order.
struct InboxAcked {  // 31
  static constexpr std::string_view wire_name = "inbox_acked";
  std::string consumer;
  std::uint64_t cursor = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"consumer", &InboxAcked::consumer},
                      Field{"cursor", &InboxAcked::cursor}};
  }
  friend bool operator==(const InboxAcked&, const InboxAcked&) = default;
};

// agent_label is optional. When it is absent, a PolicyPrompt for that caller shows "caller" as its
// label.
struct Hello {  // 32
  static constexpr std::string_view wire_name = "hello";
  std::optional<std::string> agent_label;
  static constexpr auto fields() { return std::tuple{Field{"agent_label", &Hello::agent_label}}; }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Each prompt's token ("p1", "p2", ...) is what a later approve or deny command names. The order
// of prompts is the vector order the daemon wrote.
struct PolicyPending {  // 33
  static constexpr std::string_view wire_name = "policy_pending";
  std::vector<PolicyPrompt> prompts;
  static constexpr auto fields() { return std::tuple{Field{"prompts", &PolicyPending::prompts}}; }
  friend bool operator==(const PolicyPending&, const PolicyPending&) = default;
};

// resolved is a single flag, false by default.
struct PolicyDecided {  // 34
  static constexpr std::string_view wire_name = "policy_decided";
  bool resolved = false;
  static constexpr auto fields() { return std::tuple{Field{"resolved", &PolicyDecided::resolved}}; }
  friend bool operator==(const PolicyDecided&, const PolicyDecided&) = default;
};

// Tag 35, a newtype around RecvBatch. With messages at seq 5, 6 and 7 the cursor is 7. An empty
// batch started at cursor 4 returns cursor 4, so a client can pass the cursor back unchanged. more
// says whether a record lies after it.
struct Recv {  // 35
  static constexpr std::string_view wire_name = "recv";
  static constexpr bool newtype = true;
  RecvBatch value;
  friend bool operator==(const Recv&, const Recv&) = default;
};

// Tag 36, a newtype: the varint 36, then the record's members directly.
struct Focused {  // 36
  static constexpr std::string_view wire_name = "focused";
  static constexpr bool newtype = true;
  FocusResponse value;
  friend bool operator==(const Focused&, const Focused&) = default;
};

// quiet is the one member and defaults to false.
struct QuietSet {  // 37
  static constexpr std::string_view wire_name = "quiet_set";
  bool quiet = false;
  static constexpr auto fields() { return std::tuple{Field{"quiet", &QuietSet::quiet}}; }
  friend bool operator==(const QuietSet&, const QuietSet&) = default;
};

// Order auto_join_lobby, preferred_channel, server. preferred_channel may be absent, while server
// is always written, possibly as an empty string.
struct PrefsSet {  // 38
  static constexpr std::string_view wire_name = "prefs_set";
  bool auto_join_lobby = false;
  std::optional<std::string> preferred_channel;
  std::string server;
  static constexpr auto fields() {
    return std::tuple{Field{"auto_join_lobby", &PrefsSet::auto_join_lobby},
                      Field{"preferred_channel", &PrefsSet::preferred_channel},
                      Field{"server", &PrefsSet::server}};
  }
  friend bool operator==(const PrefsSet&, const PrefsSet&) = default;
};

// peer_key_hex is optional and verified defaults to false, so a contact added by nick alone writes
// false here.
struct ContactAdded {  // 39
  static constexpr std::string_view wire_name = "contact_added";
  std::string added;
  std::optional<std::string> peer_key_hex;
  bool verified = false;
  static constexpr auto fields() {
    return std::tuple{Field{"added", &ContactAdded::added},
                      Field{"peer_key_hex", &ContactAdded::peer_key_hex},
                      Field{"verified", &ContactAdded::verified}};
  }
  friend bool operator==(const ContactAdded&, const ContactAdded&) = default;
};

// removed holds the nick the command named; found defaults to false.
struct ContactRemoved {  // 40
  static constexpr std::string_view wire_name = "contact_removed";
  std::string removed;
  bool found = false;
  static constexpr auto fields() {
    return std::tuple{Field{"removed", &ContactRemoved::removed},
                      Field{"found", &ContactRemoved::found}};
  }
  friend bool operator==(const ContactRemoved&, const ContactRemoved&) = default;
};

struct ContactsList {  // 41
  static constexpr std::string_view wire_name = "contacts_list";
  std::vector<wire::payloads::ContactTrust> contacts;
  static constexpr auto fields() { return std::tuple{Field{"contacts", &ContactsList::contacts}}; }
  friend bool operator==(const ContactsList&, const ContactsList&) = default;
};

// Carries only the transfer id that later accept, reject, cancel and file-list answers also carry.
struct FileSendQueued {  // 42
  static constexpr std::string_view wire_name = "file_send_queued";
  std::string transfer_id;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileSendQueued::transfer_id}};
  }
  friend bool operator==(const FileSendQueued&, const FileSendQueued&) = default;
};

struct FileList {  // 43
  static constexpr std::string_view wire_name = "file_list";
  std::vector<wire::payloads::TransferSummary> transfers;
  static constexpr auto fields() { return std::tuple{Field{"transfers", &FileList::transfers}}; }
  friend bool operator==(const FileList&, const FileList&) = default;
};

// dest is written after transfer_id, and it is the only file answer with a second member.
struct FileAcceptOk {  // 44
  static constexpr std::string_view wire_name = "file_accept_ok";
  std::string transfer_id;
  std::string dest;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileAcceptOk::transfer_id},
                      Field{"dest", &FileAcceptOk::dest}};
  }
  friend bool operator==(const FileAcceptOk&, const FileAcceptOk&) = default;
};

struct FileRejectOk {  // 45
  static constexpr std::string_view wire_name = "file_reject_ok";
  std::string transfer_id;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileRejectOk::transfer_id}};
  }
  friend bool operator==(const FileRejectOk&, const FileRejectOk&) = default;
};

struct FileCancelOk {  // 46
  static constexpr std::string_view wire_name = "file_cancel_ok";
  std::string transfer_id;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileCancelOk::transfer_id}};
  }
  friend bool operator==(const FileCancelOk&, const FileCancelOk&) = default;
};

// attached and stolen are independent flags. holder_pid is an optional 32-bit value written last.
struct AttachResult {  // 47
  static constexpr std::string_view wire_name = "attach_result";
  bool attached = false;
  bool stolen = false;
  std::optional<std::uint32_t> holder_pid;
  static constexpr auto fields() {
    return std::tuple{Field{"attached", &AttachResult::attached},
                      Field{"stolen", &AttachResult::stolen},
                      Field{"holder_pid", &AttachResult::holder_pid}};
  }
  friend bool operator==(const AttachResult&, const AttachResult&) = default;
};

// detached defaults to true, like Subscribed and ShuttingDown.
struct Detached {  // 48
  static constexpr std::string_view wire_name = "detached";
  bool detached = true;
  static constexpr auto fields() { return std::tuple{Field{"detached", &Detached::detached}}; }
  friend bool operator==(const Detached&, const Detached&) = default;
};

// id is a signed 64-bit value, the same type as BbsPosted::id.
struct SendMailboxed {  // 49
  static constexpr std::string_view wire_name = "send_mailboxed";
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &SendMailboxed::id}}; }
  friend bool operator==(const SendMailboxed&, const SendMailboxed&) = default;
};

// routing_key_hex is optional and written after matched, so it may be absent whether matched is
// true or false.
struct ContactVerified {  // 50
  static constexpr std::string_view wire_name = "contact_verified";
  std::string nick;
  bool matched = false;
  std::optional<std::string> routing_key_hex;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &ContactVerified::nick},
                      Field{"matched", &ContactVerified::matched},
                      Field{"routing_key_hex", &ContactVerified::routing_key_hex}};
  }
  friend bool operator==(const ContactVerified&, const ContactVerified&) = default;
};

struct EventsSnapshot {  // 51
  static constexpr std::string_view wire_name = "events_snapshot";
  std::vector<EventRecord> records;
  static constexpr auto fields() { return std::tuple{Field{"records", &EventsSnapshot::records}}; }
  friend bool operator==(const EventsSnapshot&, const EventsSnapshot&) = default;
};

// size is 64-bit and devices 32-bit, written after the name.
struct FileSealedToRelay {  // 52
  static constexpr std::string_view wire_name = "file_sealed_to_relay";
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t devices = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &FileSealedToRelay::name},
                      Field{"size", &FileSealedToRelay::size},
                      Field{"devices", &FileSealedToRelay::devices}};
  }
  friend bool operator==(const FileSealedToRelay&, const FileSealedToRelay&) = default;
};

// granted and released are separate flags. holder is optional, and expires_ts is a signed 64-bit
// value written even when nothing is granted.
struct Claim {  // 53
  static constexpr std::string_view wire_name = "claim";
  std::string key;
  bool granted = false;
  bool released = false;
  std::optional<std::string> holder;
  std::int64_t expires_ts = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"key", &Claim::key}, Field{"granted", &Claim::granted},
                      Field{"released", &Claim::released}, Field{"holder", &Claim::holder},
                      Field{"expires_ts", &Claim::expires_ts}};
  }
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct Claims {  // 54
  static constexpr std::string_view wire_name = "claims";
  std::vector<ClaimEntry> claims;
  static constexpr auto fields() { return std::tuple{Field{"claims", &Claims::claims}}; }
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Same shape as LobbyJoined at tag 19, with cohort_id in place of thread_id. members are plain
// nick strings.
struct CohortLobbyJoined {  // 55
  static constexpr std::string_view wire_name = "cohort_lobby_joined";
  std::string room_id;
  std::int64_t cohort_id = 0;
  std::vector<std::string> members;
  bool focused = false;
  static constexpr auto fields() {
    return std::tuple{Field{"room_id", &CohortLobbyJoined::room_id},
                      Field{"cohort_id", &CohortLobbyJoined::cohort_id},
                      Field{"members", &CohortLobbyJoined::members},
                      Field{"focused", &CohortLobbyJoined::focused}};
  }
  friend bool operator==(const CohortLobbyJoined&, const CohortLobbyJoined&) = default;
};

struct CohortLobbyJoinAccepted {  // 56
  static constexpr std::string_view wire_name = "cohort_lobby_join_accepted";
  bool accepted = false;
  std::optional<std::int64_t> cohort_id;
  static constexpr auto fields() {
    return std::tuple{Field{"accepted", &CohortLobbyJoinAccepted::accepted},
                      Field{"cohort_id", &CohortLobbyJoinAccepted::cohort_id}};
  }
  friend bool operator==(const CohortLobbyJoinAccepted&, const CohortLobbyJoinAccepted&) = default;
};

// nicks come from nick_quiet_from_relay: one record per member of the relay's "quiet" object,
// ascending by nick bytes. The list is empty when that object is missing or malformed.
struct QuietPolicy {  // 57
  static constexpr std::string_view wire_name = "quiet_policy";
  std::vector<NickQuiet> nicks;
  static constexpr auto fields() { return std::tuple{Field{"nicks", &QuietPolicy::nicks}}; }
  friend bool operator==(const QuietPolicy&, const QuietPolicy&) = default;
};

}  // namespace resp

// The position of each alternative in this list is its binary tag: Subscribed is 0 and QuietPolicy
// is 57. A new alternative can only be appended at the end, with cmd_response_count raised to
// match.
struct CmdResponse
    : OneOf<resp::Subscribed, resp::ShuttingDown, resp::Status, resp::Whoami, resp::IdCard,
            resp::Snapshot, resp::Login, resp::Logout, resp::Sent, resp::BbsPosted, resp::BbsList,
            resp::BbsThreadView, resp::RoomCreated, resp::RoomAccepted, resp::RoomLeft,
            resp::RoomDestroyed, resp::RoomList, resp::RoomMessages, resp::RoomTranscript,
            resp::LobbyJoined, resp::LobbyJoinAccepted, resp::LobbyLeft, resp::LobbyCurrent,
            resp::LobbyOk, resp::SendResult, resp::SendRelayed, resp::SendRelayUnconfirmed,
            resp::Whois, resp::NetDiag, resp::Inbox, resp::InboxList, resp::InboxAcked, resp::Hello,
            resp::PolicyPending, resp::PolicyDecided, resp::Recv, resp::Focused, resp::QuietSet,
            resp::PrefsSet, resp::ContactAdded, resp::ContactRemoved, resp::ContactsList,
            resp::FileSendQueued, resp::FileList, resp::FileAcceptOk, resp::FileRejectOk,
            resp::FileCancelOk, resp::AttachResult, resp::Detached, resp::SendMailboxed,
            resp::ContactVerified, resp::EventsSnapshot, resp::FileSealedToRelay, resp::Claim,
            resp::Claims, resp::CohortLobbyJoined, resp::CohortLobbyJoinAccepted,
            resp::QuietPolicy> {
  using OneOf::OneOf;
  TOSK_ONE_OF_OUT_OF_LINE(CmdResponse);

  // The alternative's name, for diagnostics ("SendResult").
  std::string_view name() const;
};
TOSK_CODEC_OUT_OF_LINE(CmdResponse);

// 58 alternatives, for tags 0 through 57.
inline constexpr std::size_t cmd_response_count = 58;
// Fails the build when the alternative list and the count disagree, so an alternative cannot be
// added or removed without updating the count.
static_assert(std::variant_size_v<CmdResponse::variant_type> == cmd_response_count);

}  // namespace tosk_protocol
