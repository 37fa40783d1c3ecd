#include "tosk_protocol/inbox.h"

#include "tosk_protocol/crypto/blake3.h"

namespace tosk_protocol {

// The event writer cannot fail for a well-formed event, so the all-zero id
// kept for an event that cannot be encoded never arises here.
InboxRecordId inbox_record_id(const wire::WireEvent& event) {
  return crypto::blake3_derive_key(inbox_record_context, encode(event));
}

InboxRecord InboxRecord::make(std::uint64_t seq, TimestampMs ts, Convo convo, Provenance prov,
                              std::uint32_t flags, wire::WireEvent event) {
  InboxRecord r;
  r.seq = seq;
  r.id = inbox_record_id(event);
  r.ts = ts;
  r.convo = std::move(convo);
  r.prov = std::move(prov);
  r.flags = flags;
  r.event = std::move(event);
  return r;
}

}  // namespace tosk_protocol
