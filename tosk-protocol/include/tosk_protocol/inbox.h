// One stored inbox entry: a received client event with what the inbox needs
// around it (format byte, sequence number, a content id, the time it was
// recorded, its conversation, where it came from, and two flags). The id is
// derived from the event's bytes alone, so the same event received twice
// gets the same id and the store keeps one. A direct message's event also
// carries the id its road gave it (the relay's item id, the tunnel's message
// id): its copies share a copy id of their own instead. Plain values;
// thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

using InboxRecordId = ByteArray<32>;

inline constexpr std::uint8_t inbox_record_format = 1;
inline constexpr std::string_view inbox_record_context = "tosk-inbox-record-v1";
inline constexpr std::string_view inbox_copy_context = "tosk-inbox-dm-copy-v1";

// Bits of InboxRecord::flags.
inline constexpr std::uint32_t inbox_flag_addressed = 1;  // addressed to the user
inline constexpr std::uint32_t inbox_flag_mention = 2;    // mentions the user's nick

struct InboxRecord {
  std::uint8_t format = inbox_record_format;  // read back unchecked
  std::uint64_t seq = 0;                      // set by the inbox store on append
  InboxRecordId id{};
  TimestampMs ts = 0;  // when the daemon recorded it
  Convo convo;
  Provenance prov;
  std::uint32_t flags = 0;
  wire::WireEvent event;

  static constexpr auto fields() {
    return std::tuple{Field{"format", &InboxRecord::format}, Field{"seq", &InboxRecord::seq},
                      Field{"id", &InboxRecord::id},         Field{"ts", &InboxRecord::ts},
                      Field{"convo", &InboxRecord::convo},   Field{"prov", &InboxRecord::prov},
                      Field{"flags", &InboxRecord::flags},   Field{"event", &InboxRecord::event}};
  }

  // A record of format 1 with the content id of `event`.
  static InboxRecord make(std::uint64_t seq, TimestampMs ts, Convo convo, Provenance prov,
                          std::uint32_t flags, wire::WireEvent event);

  bool addressed() const { return (flags & inbox_flag_addressed) != 0; }
  bool mention() const { return (flags & inbox_flag_mention) != 0; }

  friend bool operator==(const InboxRecord&, const InboxRecord&) = default;
};

// BLAKE3 key derivation, context "tosk-inbox-record-v1", over the event's
// compact binary encoding; 32 bytes.
InboxRecordId inbox_record_id(const wire::WireEvent& event);

// What every copy of one direct message shares, whatever road it took and
// whatever id that road gave it: what its sender wrote, under the key that
// sealed it or held its tunnel. BLAKE3 key derivation, context
// "tosk-inbox-dm-copy-v1", over the key's 32 bytes, the time stamp's 8 bytes
// (least significant first) and the text. None for any other record, and
// for a direct message that came by a road that proves no key.
std::optional<InboxRecordId> inbox_copy_id(const InboxRecord& record);

}  // namespace tosk_protocol
