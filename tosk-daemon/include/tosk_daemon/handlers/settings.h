// Handlers of the small commands that each talk to one other part: claims
// (leases the relay holds), the focus, the local quiet flag, the
// preferences, and the door policy the relay keeps per nick (through the
// installed quiet-settings client).
#pragma once

#include <chrono>
#include <memory>

#include "tosk_daemon/dispatch/dispatch.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

inline constexpr std::chrono::seconds claim_reply_wait{10};

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Claim cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Claims);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Focus cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Quiet cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::PrefsSet cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::QuietPolicyGet);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::QuietPolicySet cmd);

}  // namespace tosk_daemon::handlers
