/*
 * Builds inbox records from wire events. `inbox_text` extracts the text shown for an event,
 * `InboxMessage::of` combines that text with provenance into a listing row, `InboxUnread::of` caps
 * counts to 32 bits, and `inbox_entry` summarises the latest event of a conversation.
 */
#include "tosk_protocol/records_inbox.h"

#include <limits>
#include <utility>

namespace tosk_protocol {

namespace ev = wire::ev;

// An event kind not listed here yields an empty string.
std::string inbox_text(const wire::WireEvent& event) {
  if (auto* e = event.get_if<ev::PeerMessage>()) return e->value.text;
  if (auto* e = event.get_if<ev::Dm>()) return e->value.text;
  if (auto* e = event.get_if<ev::BbsPost>()) return e->value.text;
  if (auto* e = event.get_if<ev::BbsReply>()) return e->value.text;
  if (auto* e = event.get_if<ev::RoomInvite>()) return e->text;
  if (auto* e = event.get_if<ev::CohortBoardPost>()) return e->thread.text;
  if (auto* e = event.get_if<ev::CohortBoardReply>()) return e->reply.text;
  if (auto* e = event.get_if<ev::System>()) return e->value.msg;
  // File results are filed in the peer's conversation; the listing says what
  // became of the file.
  if (auto* e = event.get_if<ev::FileDone>()) return "file " + e->name + " saved to " + e->dest;
  if (auto* e = event.get_if<ev::FileError>()) return "file " + e->transfer_id + ": " + e->reason;
  return {};
}

InboxMessage InboxMessage::of(std::uint64_t seq, std::string convo, TimestampMs ts,
                              const Provenance& prov, bool mention, bool addressed,
                              const wire::WireEvent& event) {
  InboxMessage m;
  m.seq = seq;
  m.convo = std::move(convo);
  m.from = prov.from;
  m.text = inbox_text(event);
  m.ts = ts;
  m.trust = std::string(tosk_protocol::text(prov.trust));
  m.transport = std::string(tosk_protocol::text(prov.transport));
  m.mention = mention;
  m.addressed = addressed;
  // Only invites carry a room id, so the listing can offer to join the room.
  if (auto* inv = event.get_if<ev::RoomInvite>()) {
    m.kind = "invite";
    m.room_id = inv->room_id;
  } else {
    m.kind = "message";
  }
  return m;
}

// Saturates rather than wraps; for example, 5000000000 becomes 4294967295.
std::uint32_t cap_count(std::uint64_t n) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n < max ? n : max);
}

InboxUnread InboxUnread::of(std::string convo, std::uint64_t count, std::uint64_t mentions) {
  return InboxUnread{std::move(convo), cap_count(count), cap_count(mentions)};
}

// Handles six kinds: lobby, room, dm, bbs, system and invite. Any other event gives nothing, and
// fields a kind does not set keep their defaults.
std::optional<InboxEntry> inbox_entry(std::string key, const wire::WireEvent& latest) {
  InboxEntry e;
  e.key = std::move(key);
  if (auto* m = latest.get_if<ev::PeerMessage>()) {
    const auto& p = m->value;
    // Room ids starting with '#' are shown as lobbies.
    e.kind = p.room_id.starts_with('#') ? "lobby" : "room";
    e.from = p.from;
    e.text = p.text;
    e.ts = p.ts;
    e.room_id = p.room_id;
    e.msg_id = p.msg_id;
  } else if (auto* d = latest.get_if<ev::Dm>()) {
    e.kind = "dm";
    e.from = d->value.from;
    e.text = d->value.text;
    e.ts = d->value.ts;
    e.msg_id = d->value.msg_id;
  } else if (auto* b = latest.get_if<ev::BbsPost>()) {
    e.kind = "bbs";
    e.from = b->value.nick.str();
    e.text = b->value.text;
    // Board times are seconds; a time before the epoch shows as 0 rather
    // than wrapping to a far-future number.
    e.ts = b->value.ts < 0 ? 0 : static_cast<std::uint64_t>(b->value.ts);
  } else if (auto* s = latest.get_if<ev::System>()) {
    e.kind = "system";
    e.text = s->value.msg;
  } else if (auto* i = latest.get_if<ev::RoomInvite>()) {
    e.kind = "invite";
    e.from = i->from;
    e.text = i->text;
    e.ts = i->ts;
    e.room_id = i->room_id;
  } else {
    return std::nullopt;
  }
  return e;
}

}  // namespace tosk_protocol
