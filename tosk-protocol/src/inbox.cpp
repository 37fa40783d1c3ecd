/*
 * Derives identifiers for stored inbox records using BLAKE3 key derivation, with a separate
 * context for each kind of id. A record id hashes the event's encoding, so equal events share an
 * id. A copy id is given only for DMs whose sender key arrived over p2p or a sealed relay. It
 * hashes that key, the DM timestamp and its text, so the same message received twice maps to one
 * value.
 */
#include "tosk_protocol/inbox.h"

#include "tosk_protocol/crypto/blake3.h"

namespace tosk_protocol {

// The event writer cannot fail for a well-formed event, so the all-zero id
// kept for an event that cannot be encoded never arises here.
InboxRecordId inbox_record_id(const wire::WireEvent& event) {
  return crypto::blake3_derive_key(inbox_record_context, encode(event));
}

std::optional<InboxRecordId> inbox_copy_id(const InboxRecord& record) {
  const auto* dm = record.event.get_if<wire::WireEvent::Dm>();
  const bool proven = record.prov.transport == TransportKind::p2p || record.prov.transport == TransportKind::relay_sealed;
  // Without a proven transport and a sender key, there is nothing to tie the copy to, so there is
  // no copy id.
  if (dm == nullptr || !proven || !record.prov.key) return std::nullopt;
  const auto& key = record.prov.key->bytes;
  const auto& text = dm->value.text;
  Bytes material(key.begin(), key.end());
  material.reserve(key.size() + 8 + text.size());
  // The timestamp is added as 8 little-endian bytes; e.g. ts 0x0102 appends 02 01 00 00 00 00 00
  // 00.
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<std::uint8_t>(dm->value.ts >> (8 * i)));
  material.insert(material.end(), text.begin(), text.end());
  return crypto::blake3_derive_key(inbox_copy_context, material);
}

InboxRecord InboxRecord::make(std::uint64_t seq, TimestampMs ts, Convo convo, Provenance prov,
                              std::uint32_t flags, wire::WireEvent event) {
  InboxRecord r;
  r.seq = seq;
  // The id is computed from the event before the event is moved into r.
  r.id = inbox_record_id(event);
  r.ts = ts;
  r.convo = std::move(convo);
  r.prov = std::move(prov);
  r.flags = flags;
  r.event = std::move(event);
  return r;
}

}  // namespace tosk_protocol
