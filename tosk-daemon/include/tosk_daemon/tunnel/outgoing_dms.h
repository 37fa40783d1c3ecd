// Direct messages on their way, from the answer that told the user so to the
// moment a peer or the relay took them: kept on disk meanwhile (the outgoing
// folder of `DaemonState::outgoing_dms`), pushed through the relay when the
// daemon stops, and sent again at start when a stop or a crash left some.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/op_acks.h"

namespace tosk_daemon::outgoing {

// How long a stop waits for the relay to take what is on its way.
inline constexpr std::chrono::seconds stop_flush_limit{5};

// Puts the message on disk and returns its key; empty (and logged) when it
// could not be written: the message still goes, it only would not outlive a
// crash.
std::string keep(state::DaemonState& st, const std::string& nick, const std::string& text,
                 tosk_protocol::TimestampMs ts);

// Removes the message's file once every copy in `tally` is answered, at once
// when they are. The wait runs detached on its own strand; a daemon that
// stops first leaves the file for the next start. Nothing for an empty key.
void retire_when_answered(std::shared_ptr<state::DaemonState> st, std::shared_ptr<state::AckTally> tally,
                          std::string key);

// At start: every message the last run left on disk is sealed again with its
// own time stamp and queued for the relay (or, with relaying off, sent
// toward a tunnel), once the relay link is up or a minute has passed. While
// contacts.dat cannot be used they all stay on disk, unsent ("dm_held").
rt::Task<rt::TaskKind> resend_left_behind(std::shared_ptr<state::DaemonState> st);

// At a stop, while the relay link still runs: the messages waiting for a
// tunnel or for a peer's acknowledgement go through the relay, then waits up
// to `limit` until the relay has answered every message on its way. What is
// left stays on disk.
rt::Task<void> flush_on_stop(std::shared_ptr<state::DaemonState> st,
                             std::chrono::steady_clock::duration limit = stop_flush_limit);

}  // namespace tosk_daemon::outgoing
