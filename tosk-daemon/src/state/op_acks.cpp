#include "tosk_daemon/state/op_acks.h"

#include <boost/asio/this_coro.hpp>

namespace tosk_daemon::state {

rt::Task<void> collect_acks(std::shared_ptr<DaemonState> st, std::shared_ptr<AckTally> tally) {
  while (!tally->done()) {
    // Stopped by a deadline between two answers: the next wait would throw.
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
    auto& acked = tally->ops[tally->next];
    auto receiving = acked.rx.recv();
    auto got = co_await std::move(receiving);
    using Poll = rt::Oneshot<types::OpAckReply>::Receiver::Poll;
    // An empty wake is a closed channel or a cancelled wait; only the first
    // is an answer.
    const Poll late = got ? Poll::value : acked.rx.poll();
    if (late == Poll::empty) co_return;
    if (got || late == Poll::value) {
      ++tally->accepted;
    } else {
      // Closed without a value: refused, its error (if the relay gave one)
      // left under the id.
      auto err = st->op_errors.erase(acked.op.value);
      if (!tally->refusal) {
        tally->refusal = err ? std::move(*err) : cmd::CmdErr("relay_failed", "the relay refused the message");
      }
    }
    ++tally->next;
  }
}

rt::Task<std::shared_ptr<AckTally>> enqueue_all_acked(std::shared_ptr<DaemonState> st, std::vector<ClientMsg> msgs) {
  auto tally = std::make_shared<AckTally>();
  tally->ops.reserve(msgs.size());
  for (auto& m : msgs) tally->ops.push_back(co_await st->enqueue_acked(std::move(m)));
  co_return tally;
}

}  // namespace tosk_daemon::state
