// Handlers of the relay lobby commands: joining a board thread's or a
// cohort's lobby, leaving it, and reading the active one. A join is answered
// by the relay asynchronously: the handler sends the request and watches the
// state (the applier sets the active lobby or notes the relay's error) until
// the join shows, is refused, or the wait runs out. Each runs as its own task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_protocol/convo.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

// How long a join waits for the relay before answering "accepted".
inline constexpr std::chrono::seconds lobby_join_wait{10};

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::LobbyJoin cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::CohortLobbyJoin cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::LobbyLeave);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::LobbyCurrent);

namespace lobby {

// The joins with the wait as a parameter.
rt::Task<dispatch::Outcome> join_thread(std::shared_ptr<state::DaemonState> st, std::int64_t thread_id,
                                        std::chrono::steady_clock::duration limit);
rt::Task<dispatch::Outcome> join_cohort(std::shared_ptr<state::DaemonState> st, std::int64_t cohort_id,
                                        std::chrono::steady_clock::duration limit);

// "lobby_join_refused" with the sentence for the relay's reason code.
cmd::CmdErr lobby_refusal(std::int64_t thread_id, std::string_view reason);
cmd::CmdErr cohort_lobby_refusal(std::int64_t cohort_id, std::string_view reason);

// The active lobby's member nicks in roster order; empty without one.
rt::Task<std::vector<std::string>> active_member_nicks(std::shared_ptr<state::DaemonState> st);

}  // namespace lobby
}  // namespace tosk_daemon::handlers
