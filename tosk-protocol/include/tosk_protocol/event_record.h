// A client event wrapped with what a reader needs to order, filter and trust
// it: sequence number, conversation, time, provenance as text, and whether it
// concerns the user. Published on the record stream and in backlogs. Plain
// values; thread-safe to copy. Records are only written as JSON, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/inbox.h"
#include "tosk_protocol/provenance.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

// Provenance as clients see it. The texts are taken as they come on read:
// nothing checks them against the enumerations' names.
struct EventProv {
  std::string from;       // the claimed sender; empty for the daemon's own events
  std::string trust;      // "unverified", "known", "verified" or "signed"
  std::string transport;  // "p2p", "relay_sealed", "relay_plain" or "local"
  bool key_pinned = false;

  // The text form; the key and the note are not carried over.
  static EventProv of(const Provenance& p);

  static constexpr auto fields() {
    return std::tuple{Field{"from", &EventProv::from}, Field{"trust", &EventProv::trust},
                      Field{"transport", &EventProv::transport},
                      Field{"key_pinned", &EventProv::key_pinned}};
  }
  friend bool operator==(const EventProv&, const EventProv&) = default;
};

struct EventRecord {
  std::uint64_t seq = 0;              // 0 when the event was not stored in an inbox
  std::optional<std::string> convo;   // conversation key; filled in by the publisher
  TimestampMs ts = 0;
  EventProv prov;
  bool mention = false;               // mentions the user's own nick
  bool addressed = false;             // addressed to the user
  wire::WireEvent event;

  // An event the daemon produced itself: verified, local, empty sender.
  static EventRecord local(wire::WireEvent event, TimestampMs ts);
  // An event from the relay or a peer that bypassed the inbox: unverified.
  static EventRecord relayed(wire::WireEvent event, TimestampMs ts, std::string from,
                             TransportKind transport);
  // The client's view of a stored inbox record; the record is only read.
  static EventRecord from_inbox(const InboxRecord& record);

  static constexpr auto fields() {
    return std::tuple{Field{"seq", &EventRecord::seq},
                      Field{"convo", &EventRecord::convo},
                      Field{"ts", &EventRecord::ts},
                      Field{"prov", &EventRecord::prov},
                      Field{"mention", &EventRecord::mention},
                      Field{"addressed", &EventRecord::addressed},
                      Field{"event", &EventRecord::event}};
  }
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

using EventRecordList = std::vector<EventRecord>;

}  // namespace tosk_protocol
