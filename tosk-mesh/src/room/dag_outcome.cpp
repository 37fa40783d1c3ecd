/*
 * Turns a DAG rejection into a one-line readable message; only an Invalid rejection adds the
 * protocol's own reason text.
 */
#include "tosk_mesh/room/dag_outcome.h"

#include <fmt/core.h>

namespace tosk_mesh::dag {

std::string DagReject::display() const {
  switch (kind) {
    case DagRejectKind::Invalid:
      return fmt::format("invalid event: {}", tosk_protocol::display(reason));
    case DagRejectKind::WrongRoom: return "event for a different room";
    case DagRejectKind::KeyContradictsRoster: return "membership key contradicts roster";
    case DagRejectKind::SecondGenesis: return "second genesis event";
    case DagRejectKind::NoMembershipAncestor: return "sender has no membership ancestor";
    case DagRejectKind::PendingBufferFull: return "pending buffer full";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "unknown rejection";
}

}  // namespace tosk_mesh::dag
