/*
 * Builds EventRecord values, a flat form of an event that holds its trust and transport as text
 * rather than enums. local marks an event as verified and locally sourced, with no sender. relayed
 * marks it unverified, with the given sender and transport and no pinned key. from_inbox copies a
 * stored InboxRecord, including its sequence number, conversation key, and mention and addressed
 * flags.
 */
#include "tosk_protocol/event_record.h"

#include <utility>

namespace tosk_protocol {

EventProv EventProv::of(const Provenance& p) {
  return EventProv{p.from, std::string(text(p.trust)), std::string(text(p.transport)),
                   p.key_pinned};
}

EventRecord EventRecord::local(wire::WireEvent event, TimestampMs ts) {
  EventRecord r;
  r.ts = ts;
  r.prov = EventProv{"", std::string(text(Trust::verified)),
                     std::string(text(TransportKind::local)), false};
  r.event = std::move(event);
  return r;
}

EventRecord EventRecord::relayed(wire::WireEvent event, TimestampMs ts, std::string from,
                                 TransportKind transport) {
  EventRecord r;
  r.ts = ts;
  r.prov = EventProv{std::move(from), std::string(text(Trust::unverified)),
                     std::string(text(transport)), false};
  r.event = std::move(event);
  return r;
}

EventRecord EventRecord::from_inbox(const InboxRecord& record) {
  EventRecord r;
  r.seq = record.seq;
  r.convo = record.convo.key();
  r.ts = record.ts;
  r.prov = EventProv::of(record.prov);
  r.mention = record.mention();
  r.addressed = record.addressed();
  r.event = record.event;
  return r;
}

}  // namespace tosk_protocol
