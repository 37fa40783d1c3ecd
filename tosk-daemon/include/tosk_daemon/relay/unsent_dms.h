// The user hears of every direct message the outgoing folder held damaged
// at start: those were never sent (`DaemonState::note_unsent_dm`). Also the
// wait for the nick that such start-up notices need.
#pragma once

#include <chrono>
#include <memory>

#include "tosk_daemon/rt/task_set.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::outgoing {

// How long the announcement waits for the nick, whose inbox keeps it.
inline constexpr std::chrono::seconds unsent_nick_wait{60};

// Once the nick is known (a daemon signed in by a token only learns it from
// the relay), or `unsent_nick_wait` has passed, announces every damaged
// message that loading the outgoing folder set aside. Run it after
// `resend_left_behind`, which loads the folder.
rt::Task<rt::TaskKind> announce_unsent(std::shared_ptr<state::DaemonState> st);

// Until the own nick is known, `unsent_nick_wait` at most (or a stop): the
// daemon's own notices are kept in the nick's inbox.
rt::Task<void> wait_for_own_nick(std::shared_ptr<state::DaemonState> st);

}  // namespace tosk_daemon::outgoing
