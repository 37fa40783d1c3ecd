// Start-up's reload of the private rooms kept on disk: each room that is not
// archived is opened, registered with a one-member roster (this device), and
// asks the relay to rejoin its rendezvous and list its members. Runs in
// start-up's own task, before the local socket is bound, and again when the
// relay first names a daemon that started without a nick.
#pragma once

#include <memory>

#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::rooms_sync {

// Nothing without a valid local nick, nothing (not even a room list) when no
// room is on disk; a room that fails to load is logged and skipped, one
// already registered is left as it is. The
// rendezvous messages wait in the outbox until the relay link is up.
rt::Task<void> reload_rooms(std::shared_ptr<state::DaemonState> st);

}  // namespace tosk_daemon::rooms_sync
