// Relay round trips: a message queued as a numbered operation whose typed
// answer is awaited with a deadline. Include this header to call
// `DaemonState::roundtrip`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/op_replies.h"
#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::state {

template <class T>
rt::Task<std::expected<T, cmd::CmdErr>> DaemonState::roundtrip(ClientMsg msg,
                                                               std::chrono::steady_clock::duration limit,
                                                               std::string label) {
  const OpId op = outbox->next_op_id();
  auto [tx, rx] = rt::Oneshot<T>::make(executor);
  pending_ops.insert<T>(op.value, std::move(tx));
  // Operations this insert evicts are told with the rest of their burst.
  announce_dropped_ops(co_await outbox->enqueue(op, std::move(msg)));
  std::optional<std::optional<T>> got;
  if (waits_without_end(limit)) {
    got.emplace(co_await rx.recv());
  } else {
    got = co_await rt::with_timeout(rx.recv(), limit);
  }
  if (got && *got) co_return std::move(**got);
  co_return std::unexpected(co_await roundtrip_failed(op, !got.has_value(), std::move(label)));
}

// How long an operation queued by `enqueue_unawaited` waits for its answer.
inline constexpr std::chrono::seconds unawaited_reply_limit{60};

// Forgets the operations queued by `enqueue_unawaited` whose answer is
// overdue: their pending entries go, and the outbox stops sending them again
// after every reconnect. Run by each such enqueue and by the heartbeat.
rt::Task<void> forget_unanswered_ops(DaemonState& st);

// Queues `msg` as a new operation whose reply of type T is asked for but not
// awaited: the reply finds an entry with no receiver, so it is acknowledged
// and dropped without being taken for a late answer to a command that gave
// up. A relay that never answers it leaves nothing behind once `limit` is
// past. Returns the operation id.
template <class T>
rt::Task<OpId> enqueue_unawaited(DaemonState& st, ClientMsg msg,
                                 std::chrono::steady_clock::duration limit = unawaited_reply_limit) {
  co_await forget_unanswered_ops(st);
  const OpId op = st.outbox->next_op_id();
  st.pending_ops.insert<T>(op.value, typename rt::Oneshot<T>::Sender{});
  st.pending_ops.expire_at(op.value, std::chrono::steady_clock::now() + limit);
  auto dropped = co_await st.outbox->enqueue(op, std::move(msg));
  st.announce_dropped_ops(dropped);
  co_await st.publish_relay_state();
  co_return op;
}

template <class T>
rt::Task<bool> DaemonState::deliver_op_reply(OpId op, T reply) {
  const bool taken = pending_ops.deliver<T>(op.value, std::move(reply));
  co_await ack_op(op);
  co_return taken;
}

}  // namespace tosk_daemon::state
