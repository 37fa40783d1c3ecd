// Handlers of the commands about the daemon itself rather than any
// conversation: what it knows of itself (status, snapshot, whoami, id_card,
// events_snapshot), signing in and out, looking a nick up on the relay,
// stopping, the consent prompts, and the fixed answers of the stream commands
// when they arrive anywhere but on a socket connection (there they subscribe,
// attach and detach nothing).
//
// Each takes its own handle on the state; all may run at once.
#pragma once

#include <memory>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_protocol/event_record.h"

namespace tosk_daemon::handlers {

using dispatch::Outcome;
using StatePtr = std::shared_ptr<state::DaemonState>;
namespace c = tosk_protocol::cmd;

rt::Task<Outcome> handle(StatePtr st, c::Subscribe);
rt::Task<Outcome> handle(StatePtr st, c::Shutdown);
rt::Task<Outcome> handle(StatePtr st, c::Status);
rt::Task<Outcome> handle(StatePtr st, c::Whoami);
rt::Task<Outcome> handle(StatePtr st, c::IdCard);
rt::Task<Outcome> handle(StatePtr st, c::Snapshot);
rt::Task<Outcome> handle(StatePtr st, c::Login login);
rt::Task<Outcome> handle(StatePtr st, c::Whois whois);
rt::Task<Outcome> handle(StatePtr st, c::Logout);
rt::Task<Outcome> handle(StatePtr st, c::Attach);
rt::Task<Outcome> handle(StatePtr st, c::AttachRecords);
rt::Task<Outcome> handle(StatePtr st, c::Detach);
rt::Task<Outcome> handle(StatePtr st, c::Hello hello);
rt::Task<Outcome> handle(StatePtr st, c::PolicyPending);
rt::Task<Outcome> handle(StatePtr st, c::PolicyDecide decide);
rt::Task<Outcome> handle(StatePtr st, c::EventsSnapshot);

// Every backlog record in one list, ascending by time stamp and then by
// sequence number; equal keys keep their backlog order.
std::vector<tosk_protocol::EventRecord> merged_backlog(const state::DaemonState& st);

}  // namespace tosk_daemon::handlers
