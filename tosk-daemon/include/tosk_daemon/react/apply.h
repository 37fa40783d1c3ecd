// The effect applier: the only place where the reactor's effects change the
// daemon state, answer waiting commands, queue relay messages and publish
// client events. No effect fails to its caller: each failure is logged or
// published inside it.
#pragma once

#include <memory>

#include "tosk_daemon/react/effect.h"
#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::react {

// Carries out `effects` in list order, each finished before the next.
rt::Task<void> apply(std::shared_ptr<state::DaemonState> st, effect::Effects effects);

rt::Task<void> apply_effect(std::shared_ptr<state::DaemonState> st, effect::Effect e);

}  // namespace tosk_daemon::react
