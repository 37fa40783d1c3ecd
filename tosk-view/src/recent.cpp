/*
 * Removes delivery confirmations from a snapshot's recent events, conversation by conversation,
 * and removes a conversation that this left empty.
 */
#include "tosk_view/recent.h"

namespace tosk_view::recent {

using tosk_protocol::wire::WireEvent;

bool stream_only(const WireEvent& event) { return event.is<WireEvent::DeliveryConfirmed>(); }

void drop_stream_only(tosk_protocol::SnapshotResponse& snapshot) {
  for (auto it = snapshot.recent.begin(); it != snapshot.recent.end();) {
    const bool had_any = !it->second.empty();
    std::erase_if(it->second, stream_only);
    // had_any keeps conversations that were already empty when they arrived.
    it = had_any && it->second.empty() ? snapshot.recent.erase(it) : std::next(it);
  }
}

}  // namespace tosk_view::recent
