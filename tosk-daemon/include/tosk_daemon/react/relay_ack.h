// Acknowledgements sealed through the relay to the device that sent a
// message. A sender keeps a relayed message, and sends it again, until its
// recipient's daemon says it filed it: the relay's live push has no receipt.
// Such an acknowledgement is also how a sender's daemon learns that this
// device acknowledges relayed messages, which tunnels alone never show it,
// so the first one of each tunnel goes through the relay as well.
// Thread-safe; each call is a task of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

// An `Ack` naming `id`, sealed to `nick`'s `device` and cast through the
// relay in the outbox's receipt lane, so a burst of them takes no room of
// the user's own messages. Nothing goes when it cannot be sealed.
rt::Task<void> acknowledge_through_relay(std::shared_ptr<state::DaemonState> st, std::string nick,
                                         tosk_protocol::PeerKey device, std::uint64_t id);

// After a chat from `nick`'s `device` was acknowledged over its tunnel: the
// first of this tunnel's acknowledgements goes through the relay as well.
rt::Task<void> show_acknowledging(std::shared_ptr<state::DaemonState> st, std::string nick,
                                  tosk_protocol::PeerKey device, std::uint64_t id);

}  // namespace tosk_daemon::react
