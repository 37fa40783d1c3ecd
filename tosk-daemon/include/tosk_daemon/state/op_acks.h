// Counting the relay's answers to a group of operations queued with
// `DaemonState::enqueue_acked`: the sealed copies of one file left at the
// relay. Only one waiter collects a tally at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::state {

struct AckTally {
  std::vector<AckedOp> ops;
  std::size_t next = 0;      // the answers of ops before it are counted
  std::size_t accepted = 0;  // the relay took these
  std::optional<cmd::CmdErr> refusal;  // the first refusal, when there was one

  bool done() const { return next == ops.size(); }
};

// Waits for the answers of `tally->ops` from `next` on, counting each. A
// wait cut short (cancelled by a deadline) loses nothing: the answer stays
// in its channel and the next call resumes at the same operation.
rt::Task<void> collect_acks(std::shared_ptr<DaemonState> st, std::shared_ptr<AckTally> tally);

// `enqueue_acked` for each message, in order, into a new tally.
rt::Task<std::shared_ptr<AckTally>> enqueue_all_acked(std::shared_ptr<DaemonState> st, std::vector<ClientMsg> msgs);

}  // namespace tosk_daemon::state
