// The inbox records clients see: one stored message, a receive batch, one
// conversation's unread summary, and one conversation's latest chat item.
// Plain values; written by the daemon, read back only from the binary form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

struct InboxMessage {
  std::uint64_t seq = 0;
  std::string convo;  // conversation key
  std::string from;
  std::string text;   // see `inbox_text`
  TimestampMs ts = 0;
  std::string trust;
  std::string transport;
  bool mention = false;
  bool addressed = false;
  std::string kind;                    // "invite" or "message"
  std::optional<std::string> room_id;  // the invited-to room, for an invitation

  // The message of one stored record.
  static InboxMessage of(std::uint64_t seq, std::string convo, TimestampMs ts,
                         const Provenance& prov, bool mention, bool addressed,
                         const wire::WireEvent& event);

  static constexpr auto fields() {
    return std::tuple{Field{"seq", &InboxMessage::seq},
                      Field{"convo", &InboxMessage::convo},
                      Field{"from", &InboxMessage::from},
                      Field{"text", &InboxMessage::text},
                      Field{"ts", &InboxMessage::ts},
                      Field{"trust", &InboxMessage::trust},
                      Field{"transport", &InboxMessage::transport},
                      Field{"mention", &InboxMessage::mention},
                      Field{"addressed", &InboxMessage::addressed},
                      Field{"kind", &InboxMessage::kind},
                      Field{"room_id", &InboxMessage::room_id}};
  }
  friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

// The text an inbox message shows for a stored event: chat, message, board
// and invitation texts, a system notice's message, "file {name} saved to
// {dest}" and "file {id}: {reason}" for file results, else empty.
std::string inbox_text(const wire::WireEvent& event);

struct RecvBatch {
  std::vector<InboxMessage> messages;  // ascending seq
  std::uint64_t cursor = 0;  // seq of the last message, or the starting cursor
  bool more = false;         // a further record lies after `cursor`

  static constexpr auto fields() {
    return std::tuple{Field{"messages", &RecvBatch::messages},
                      Field{"cursor", &RecvBatch::cursor}, Field{"more", &RecvBatch::more}};
  }
  friend bool operator==(const RecvBatch&, const RecvBatch&) = default;
};

struct InboxUnread {
  std::string convo;
  std::uint32_t count = 0;     // capped, never wrapped
  std::uint32_t mentions = 0;  // capped, never wrapped

  // Counts kept in 64 bits are written as at most 4294967295.
  static InboxUnread of(std::string convo, std::uint64_t count, std::uint64_t mentions);

  static constexpr auto fields() {
    return std::tuple{Field{"convo", &InboxUnread::convo}, Field{"count", &InboxUnread::count},
                      Field{"mentions", &InboxUnread::mentions}};
  }
  friend bool operator==(const InboxUnread&, const InboxUnread&) = default;
};

// The smaller of `n` and 4294967295.
std::uint32_t cap_count(std::uint64_t n);

struct InboxEntry {
  std::string key;  // conversation key
  std::string from;
  std::string text;
  std::uint64_t ts = 0;  // in the event's own unit (seconds for board threads)
  std::string kind;      // "room", "lobby", "dm", "bbs", "system" or "invite"
  std::optional<std::string> room_id;
  std::uint64_t msg_id = 0;

  static constexpr auto fields() {
    return std::tuple{Field{"key", &InboxEntry::key},     Field{"from", &InboxEntry::from},
                      Field{"text", &InboxEntry::text},   Field{"ts", &InboxEntry::ts},
                      Field{"kind", &InboxEntry::kind},   Field{"room_id", &InboxEntry::room_id},
                      Field{"msg_id", &InboxEntry::msg_id}};
  }
  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

// The entry for a conversation whose latest event is `latest`; none for
// event kinds that are not chat items.
std::optional<InboxEntry> inbox_entry(std::string key, const wire::WireEvent& latest);

}  // namespace tosk_protocol
