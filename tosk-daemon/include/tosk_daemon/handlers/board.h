// Handlers of the public board commands. Each builds one relay message and
// waits for the relay's typed answer (at most `board_reply_wait`), except
// `bbs_subscribe`, which only queues its message: the board events that
// follow reach clients through the reactor.
#pragma once

#include <chrono>
#include <memory>

#include "tosk_daemon/dispatch/dispatch.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

inline constexpr std::chrono::seconds board_reply_wait{10};

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsList cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsThread cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsPost cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsReply cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsUpvote cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsDelete cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::BbsSubscribe cmd);

}  // namespace tosk_daemon::handlers
