#include "tosk_protocol/roster.h"

namespace tosk_protocol {

std::string_view display(ChatMode) { return "Chat"; }

const PeerRecord* elect_host(std::span<const PeerRecord> peers) {
  if (peers.empty()) return nullptr;
  const PeerRecord* host = &peers.front();
  for (const auto& p : peers.subspan(1)) {
    // Strictly smaller only, so an exact duplicate keeps the earlier record.
    // std::array compares its unsigned bytes lexicographically.
    if (p.registered_ts < host->registered_ts ||
        (p.registered_ts == host->registered_ts && p.peer_key.bytes < host->peer_key.bytes)) {
      host = &p;
    }
  }
  return host;
}

}  // namespace tosk_protocol
