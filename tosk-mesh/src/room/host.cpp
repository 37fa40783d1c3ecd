/*
 * Returns the elected host by value rather than as a pointer into the roster, and forwards the
 * protocol clock.
 */
#include "tosk_mesh/room/host.h"

namespace tosk_mesh::host {

std::optional<tosk_protocol::PeerRecord> compute_host(
    std::span<const tosk_protocol::PeerRecord> roster) {
  const auto* host = tosk_protocol::elect_host(roster);
  if (host == nullptr) return std::nullopt;
  return *host;
}

tosk_protocol::TimestampMs now_ms() { return tosk_protocol::now_ms(); }

}  // namespace tosk_mesh::host
