// The local commands that send chat, set the focus and the quiet flag, read and
// acknowledge the durable inbox, manage contacts, move files and read or set
// the relay-held quiet settings. Plain values; thread-safe to copy. Field order
// is wire order and binds: `inbox_list` has `convo` first and `consumer` last,
// `recv` has `max` before `wait_ms`. Defaults for absent or zero values are the
// daemon's (cmd_rules.h), never the reader's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_protocol/cmd_types.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol::cmd {

// ---- messages, focus, quiet flag --------------------------------------------

// Without a target, to the focused conversation.
struct Send {
  static constexpr std::string_view wire_name = "send";
  static constexpr std::string_view type_name = "Send";
  std::string text;
  std::optional<Target> target;
  static constexpr auto fields() {
    return std::tuple{Field{"text", &Send::text}, Field{"target", &Send::target}};
  }
  friend bool operator==(const Send&, const Send&) = default;
};

struct Focus {
  static constexpr std::string_view wire_name = "focus";
  static constexpr std::string_view type_name = "Focus";
  Target target;
  static constexpr auto fields() { return std::tuple{Field{"target", &Focus::target}}; }
  friend bool operator==(const Focus&, const Focus&) = default;
};

// Sets the daemon's quiet flag; none means on.
struct Quiet {
  static constexpr std::string_view wire_name = "quiet";
  static constexpr std::string_view type_name = "Quiet";
  std::optional<bool> on;
  static constexpr auto fields() { return std::tuple{Field{"on", &Quiet::on}}; }
  friend bool operator==(const Quiet&, const Quiet&) = default;
};

// ---- inbox -----------------------------------------------------------------

// The in-memory backlog of recent chat per conversation.
struct Inbox {
  static constexpr std::string_view wire_name = "inbox";
  static constexpr bool unit = true;
  friend bool operator==(Inbox, Inbox) = default;
};

struct InboxList {
  static constexpr std::string_view wire_name = "inbox_list";
  static constexpr std::string_view type_name = "InboxList";
  std::optional<std::string> convo;
  bool unread_only = false;
  std::uint32_t limit = 0;
  std::optional<std::uint64_t> since_seq;
  std::optional<std::string> consumer;
  static constexpr auto fields() {
    return std::tuple{Field{"convo", &InboxList::convo}, Field{"unread_only", &InboxList::unread_only},
                      Field{"limit", &InboxList::limit}, Field{"since_seq", &InboxList::since_seq},
                      Field{"consumer", &InboxList::consumer}};
  }
  friend bool operator==(const InboxList&, const InboxList&) = default;
};

// Raise the consumer's cursor to `through_seq` (never lowers it).
struct InboxAck {
  static constexpr std::string_view wire_name = "inbox_ack";
  static constexpr std::string_view type_name = "InboxAck";
  std::optional<std::string> consumer;
  std::uint64_t through_seq = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"consumer", &InboxAck::consumer}, Field{"through_seq", &InboxAck::through_seq}};
  }
  friend bool operator==(const InboxAck&, const InboxAck&) = default;
};

// Marks one conversation's records through `through_seq` read for the
// consumer, also past its cursor when other conversations' unread records
// lie between: they stay unread, these no longer count. The cursor moves on
// over what is then read. Answered with `inbox_acked`.
struct InboxMark {
  static constexpr std::string_view wire_name = "inbox_mark";
  static constexpr std::string_view type_name = "InboxMark";
  std::optional<std::string> consumer;
  std::string convo;
  std::uint64_t through_seq = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"consumer", &InboxMark::consumer}, Field{"convo", &InboxMark::convo},
                      Field{"through_seq", &InboxMark::through_seq}};
  }
  friend bool operator==(const InboxMark&, const InboxMark&) = default;
};

// A batch of inbox records after a cursor, optionally waiting for the first.
struct Recv {
  static constexpr std::string_view wire_name = "recv";
  static constexpr std::string_view type_name = "Recv";
  std::optional<std::uint64_t> cursor;
  std::optional<std::string> consumer;
  RecvFilter filter = RecvFilter::all;
  std::optional<std::string> convo;
  std::uint32_t max = 0;
  std::uint32_t wait_ms = 0;
  bool ack = false;
  static constexpr auto fields() {
    return std::tuple{Field{"cursor", &Recv::cursor}, Field{"consumer", &Recv::consumer},
                      Field{"filter", &Recv::filter},   Field{"convo", &Recv::convo},
                      Field{"max", &Recv::max},         Field{"wait_ms", &Recv::wait_ms},
                      Field{"ack", &Recv::ack}};
  }
  friend bool operator==(const Recv&, const Recv&) = default;
};

// ---- contacts --------------------------------------------------------------

struct ContactAdd {
  static constexpr std::string_view wire_name = "contact_add";
  static constexpr std::string_view type_name = "ContactAdd";
  std::string nick;
  std::optional<std::string> peer_key_hex;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &ContactAdd::nick}, Field{"peer_key_hex", &ContactAdd::peer_key_hex}};
  }
  friend bool operator==(const ContactAdd&, const ContactAdd&) = default;
};

struct ContactRemove {
  static constexpr std::string_view wire_name = "contact_remove";
  static constexpr std::string_view type_name = "ContactRemove";
  std::string nick;
  static constexpr auto fields() { return std::tuple{Field{"nick", &ContactRemove::nick}}; }
  friend bool operator==(const ContactRemove&, const ContactRemove&) = default;
};

struct ContactsList {
  static constexpr std::string_view wire_name = "contacts_list";
  static constexpr bool unit = true;
  friend bool operator==(ContactsList, ContactsList) = default;
};

// Confirms a contact's key out of band against a fingerprint prefix.
struct ContactVerify {
  static constexpr std::string_view wire_name = "contact_verify";
  static constexpr std::string_view type_name = "ContactVerify";
  std::string nick;
  std::string fingerprint;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &ContactVerify::nick}, Field{"fingerprint", &ContactVerify::fingerprint}};
  }
  friend bool operator==(const ContactVerify&, const ContactVerify&) = default;
};

// ---- files -----------------------------------------------------------------

struct FileSend {
  static constexpr std::string_view wire_name = "file_send";
  static constexpr std::string_view type_name = "FileSend";
  std::string nick;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &FileSend::nick}, Field{"path", &FileSend::path}};
  }
  friend bool operator==(const FileSend&, const FileSend&) = default;
};

struct FileList {
  static constexpr std::string_view wire_name = "file_list";
  static constexpr bool unit = true;
  friend bool operator==(FileList, FileList) = default;
};

struct FileAccept {
  static constexpr std::string_view wire_name = "file_accept";
  static constexpr std::string_view type_name = "FileAccept";
  std::string transfer_id;
  std::optional<std::string> dest_dir;
  static constexpr auto fields() {
    return std::tuple{Field{"transfer_id", &FileAccept::transfer_id}, Field{"dest_dir", &FileAccept::dest_dir}};
  }
  friend bool operator==(const FileAccept&, const FileAccept&) = default;
};

struct FileReject {
  static constexpr std::string_view wire_name = "file_reject";
  static constexpr std::string_view type_name = "FileReject";
  std::string transfer_id;
  static constexpr auto fields() { return std::tuple{Field{"transfer_id", &FileReject::transfer_id}}; }
  friend bool operator==(const FileReject&, const FileReject&) = default;
};

struct FileCancel {
  static constexpr std::string_view wire_name = "file_cancel";
  static constexpr std::string_view type_name = "FileCancel";
  std::string transfer_id;
  static constexpr auto fields() { return std::tuple{Field{"transfer_id", &FileCancel::transfer_id}}; }
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

// ---- quiet settings held by the relay ---------------------------------------

struct QuietPolicyGet {
  static constexpr std::string_view wire_name = "quiet_policy_get";
  static constexpr bool unit = true;
  friend bool operator==(QuietPolicyGet, QuietPolicyGet) = default;
};

struct QuietPolicySet {
  static constexpr std::string_view wire_name = "quiet_policy_set";
  static constexpr std::string_view type_name = "QuietPolicySet";
  std::string axis;
  std::string value;
  static constexpr auto fields() {
    return std::tuple{Field{"axis", &QuietPolicySet::axis}, Field{"value", &QuietPolicySet::value}};
  }
  friend bool operator==(const QuietPolicySet&, const QuietPolicySet&) = default;
};

}  // namespace tosk_protocol::cmd
