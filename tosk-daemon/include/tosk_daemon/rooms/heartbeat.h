// The room ticker: every 15 s, for every private room, a heartbeat to each
// other member over a tunnel only (never the relay), and the room's heads to
// each other member, tunnel or relay, so that members that missed events ask
// for them. Holds no state between passes; passes never overlap.
#pragma once

#include <chrono>
#include <memory>

#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::heartbeat {

inline constexpr std::chrono::seconds period{15};

// One pass now, then one every period, until the task is stopped.
rt::Task<void> run(std::shared_ptr<state::DaemonState> st);
// One pass over the rooms registered when it starts.
rt::Task<void> tick(std::shared_ptr<state::DaemonState> st);

}  // namespace tosk_daemon::heartbeat
