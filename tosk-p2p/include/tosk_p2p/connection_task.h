// The task of one tunnel connection: runs a `conn::Connection` against the
// transport's sockets, its command queue and a 200 ms tick, carrying out
// what the rules answer. It waits only for its next input, for room in the
// daemon's event queue and for its own pauses; nothing ever waits on it. At
// the end it leaves the transport's maps and reports `Closed`.
#pragma once

#include "tosk_p2p/transport.h"

namespace tosk_p2p {

// Spawns the connection task on the transport's executor; the transport's
// default `ConnStarter`.
void start_connection(ConnStart start);

// The task body, for tests that run it themselves.
tosk_rt::Task<void> run_connection(ConnStart start);

}  // namespace tosk_p2p
