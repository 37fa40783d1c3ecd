// The receiving side of one relay session: reads the read half, unframes and
// decodes each binary message and hands it to the reactor, strictly one at a
// time in arrival order (the next message is not read before every effect of
// the previous one has finished). Runs on the relay task.
#pragma once

#include <memory>

#include "tosk_daemon/net/relay/link.h"
#include "tosk_protocol/bytes.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::net::relay {

// Returns when the link ends: success when the relay closed it (after WARN
// "relay closed connection"); "ws read error: {}" for a read failure;
// "frame decode: {}" for a message that is not a payload frame. A payload
// that does not decode is logged ("relay message handler error: {}") and the
// pump goes on.
rt::Task<tosk_protocol::Status> pump(std::shared_ptr<state::DaemonState> st, RelayReader& reader);

// One unframed payload: decode, reduce, apply. Fails only when it does not
// decode ("decode ServerMsg: {}").
rt::Task<tosk_protocol::Status> dispatch(std::shared_ptr<state::DaemonState> st, Bytes payload);

}  // namespace tosk_daemon::net::relay
