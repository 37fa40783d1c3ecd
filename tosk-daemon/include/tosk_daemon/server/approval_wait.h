// Waiting for a human's answer to one approval prompt. The waiter arms its
// wake-up before it looks, so a decision made between the look and the wait
// still wakes it; a decision wakes only the waiter of its own token.
// Whatever the outcome, nothing of the prompt is left behind.
#pragma once

#include <chrono>
#include <string>

#include "tosk_daemon/policy/pending.h"
#include "tosk_daemon/rt/asio.h"

namespace tosk_daemon::server {

enum class ApprovalOutcome { approved, denied, timed_out };

inline constexpr std::chrono::seconds approval_timeout{120};

// Waits up to `timeout` for `token` to be decided. At the deadline the prompt
// is withdrawn, so a late approve or deny finds nothing; a decision that won
// the race against the deadline is still honoured (and removed). `approvals`
// must outlive the wait.
rt::Task<ApprovalOutcome> wait_for_decision(policy::pending::PendingApprovals& approvals,
                                            std::string token,
                                            std::chrono::steady_clock::duration timeout);

}  // namespace tosk_daemon::server
