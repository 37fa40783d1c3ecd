// What inserting one event into a room's event graph came to: accepted (with
// the waiting events it released), a duplicate, waiting for parents, or
// refused with a reason. Plain values; thread-safe.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "tosk_protocol/room_event.h"

namespace tosk_mesh::dag {

using tosk_protocol::EventId;

enum class DagRejectKind {
  Invalid,  // the event failed its own checks; `reason` says which
  WrongRoom,
  KeyContradictsRoster,
  SecondGenesis,
  NoMembershipAncestor,
  PendingBufferFull,
};

struct DagReject {
  DagRejectKind kind = DagRejectKind::Invalid;
  // Meaningful only for Invalid.
  tosk_protocol::RejectReason reason = tosk_protocol::RejectReason::BadSignature;

  static DagReject invalid(tosk_protocol::RejectReason r) { return {DagRejectKind::Invalid, r}; }
  static DagReject of(DagRejectKind k) { return {k, {}}; }

  // "invalid event: bad signature", "event for a different room",
  // "membership key contradicts roster", "second genesis event",
  // "sender has no membership ancestor", "pending buffer full".
  std::string display() const;

  friend bool operator==(const DagReject& a, const DagReject& b) {
    return a.kind == b.kind && (a.kind != DagRejectKind::Invalid || a.reason == b.reason);
  }
};

namespace outcome {

// The inserted event first, then every waiting event it released, in the
// order they were accepted.
struct Accepted {
  std::vector<EventId> ids;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
// Already accepted or already waiting.
struct Duplicate {
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
// Now waiting; `missing` holds its parents not yet accepted, in parent order.
struct Pending {
  std::vector<EventId> missing;
  friend bool operator==(const Pending&, const Pending&) = default;
};
// Refused and dropped; the graph is unchanged.
struct Rejected {
  DagReject reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

}  // namespace outcome

using InsertOutcome =
    std::variant<outcome::Accepted, outcome::Duplicate, outcome::Pending, outcome::Rejected>;

}  // namespace tosk_mesh::dag
