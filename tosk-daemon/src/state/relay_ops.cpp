// The daemon-state side of relay traffic: queueing operations, telling
// clients when the outbox dropped some, finishing round trips, and the relay
// link state with the count of operations still queued. Every change of the
// link state, every queued operation and every acknowledged one publishes one
// relay-state event followed by one sign-in status event.
#include <algorithm>
#include <limits>

#include "tosk_daemon/relay/outbox.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::state {

namespace pl = tosk_protocol::wire::payloads;

bool waits_without_end(std::chrono::steady_clock::duration limit) {
  // A deadline past the clock's range cannot be set: wait without one.
  const auto now = std::chrono::steady_clock::now();
  return limit > std::chrono::steady_clock::time_point::max() - now;
}

rt::Task<void> forget_unanswered_ops(DaemonState& st) {
  const std::vector<std::uint64_t> overdue = st.pending_ops.take_expired(std::chrono::steady_clock::now());
  for (const std::uint64_t op : overdue) {
    tosk_protocol::log::debug("the relay never answered an operation; forgetting it", {{"op_id", std::to_string(op)}});
    co_await st.ack_op(OpId{op});
  }
}

rt::Task<OpId> DaemonState::enqueue(ClientMsg msg, std::optional<outbox::Lane> lane) {
  const OpId op = outbox->next_op_id();
  auto dropped = co_await outbox->enqueue(op, std::move(msg), lane);
  announce_dropped_ops(dropped);
  co_await publish_relay_state();
  co_return op;
}

rt::Task<OpId> DaemonState::enqueue_copy(std::string nick, ClientMsg msg, std::shared_ptr<rt::Wake> wake) {
  const OpId op = outbox->next_op_id();
  // Watched before it is queued: the answer can come at once.
  relay_copies.watch(op, std::move(nick), std::move(wake));
  auto dropped = co_await outbox->enqueue(op, std::move(msg));
  announce_dropped_ops(dropped);
  co_await publish_relay_state();
  co_return op;
}

namespace {

// Waits for the burst to end, then tells it once. Holds the state only
// between its pauses.
rt::Task<void> tell_drop_burst(std::weak_ptr<DaemonState> weak) {
  for (;;) {
    if (!co_await rt::sleep_for(OutboxDrops::quiet_gap)) co_return;
    auto st = weak.lock();
    if (!st) co_return;
    if (auto burst = st->outbox_drops.settle(OutboxDrops::Clock::now())) {
      st->tell_dropped_ops(burst->dropped, burst->messages);
      co_return;
    }
  }
}

}  // namespace

void DaemonState::announce_dropped_ops(std::span<const outbox::Dropped> dropped) {
  const auto messages = std::count_if(dropped.begin(), dropped.end(), outbox::users_message);
  if (!outbox_drops.note(dropped.size(), static_cast<std::size_t>(messages), OutboxDrops::Clock::now())) return;
  rt::spawn_detached(executor, tell_drop_burst(weak_from_this()), "telling of dropped relay operations failed");
}

void DaemonState::tell_dropped_ops(std::size_t dropped, std::size_t messages) {
  auto text = outbox::overflow_notice(dropped, messages);
  if (!text) return;
  tosk_protocol::log::warn("the relay outbox was full; queued operations were dropped",
                           {{"dropped", dropped}, {"messages", messages}});
  publish_own(WireEvent(WireEvent::System{
      pl::SystemNotice{std::string(outbox::overflow_notice_code), std::move(*text)}}));
}

rt::Task<cmd::CmdErr> DaemonState::roundtrip_failed(OpId op, bool timed_out, std::string label) {
  pending_ops.drop(op.value);
  if (timed_out) {
    // A command reported as failed must not be carried out later: take its
    // message back unless it already went to the relay.
    (void)co_await outbox->withdraw(op);
    op_errors.erase(op.value);
    co_return cmd::CmdErr::timeout(label);
  }
  if (auto err = op_errors.erase(op.value)) co_return std::move(*err);
  co_return cmd::CmdErr::aborted(label);
}

rt::Task<void> DaemonState::fail_op(OpId op, cmd::CmdErr err) {
  // A sealed copy's refusal goes to its watch; nobody reads it from the map.
  if (relay_copies.refused(op, err)) {
    co_await ack_op(op);
    co_return;
  }
  op_errors.insert(op.value, std::move(err));
  // Nobody waits any more (the round trip gave up): keep no orphan error.
  if (!pending_ops.drop(op.value)) op_errors.erase(op.value);
  co_await ack_op(op);
}

rt::Task<void> DaemonState::ack_op(OpId op) {
  co_await outbox->ack(op);
  co_await publish_relay_state();
}

rt::Task<AckedOp> DaemonState::enqueue_acked(ClientMsg msg) {
  const OpId op = outbox->next_op_id();
  auto [tx, rx] = rt::Oneshot<types::OpAckReply>::make(executor);
  // Registered before the message is queued: the answer can come at once.
  pending_ops.insert<types::OpAckReply>(op.value, std::move(tx));
  auto dropped = co_await outbox->enqueue(op, std::move(msg));
  announce_dropped_ops(dropped);
  co_await publish_relay_state();
  co_return AckedOp{op, std::move(rx)};
}

rt::Task<void> DaemonState::op_succeeded(OpId op) {
  if (!relay_copies.taken(op)) (void)pending_ops.deliver_if<types::OpAckReply>(op.value, types::OpAckReply{});
  co_await ack_op(op);
}

rt::Task<void> DaemonState::publish_relay_state() {
  const std::size_t n = co_await outbox->pending_count();
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  {
    // Held while publishing, so relay-state events go out one at a time.
    auto state = co_await relay_state.lock();
    publish_own(WireEvent(
        WireEvent::RelayState{pl::RelayStateData{std::string(relay_state_name(*state)), count}}));
  }
  publish_auth_status();
}

rt::Task<void> DaemonState::on_relay_state_change(RelayLinkState next) {
  co_await relay_state.set(next);
  co_await publish_relay_state();
  if (next == RelayLinkState::Connected) {
    // A fresh connection: everything unacknowledged goes out again.
    co_await outbox->reset_in_flight();
    outbox->wake();
  }
}

rt::Task<bool> DaemonState::relay_connected() {
  co_return co_await relay_state.get() == RelayLinkState::Connected;
}

}  // namespace tosk_daemon::state
