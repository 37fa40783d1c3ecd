#include "tosk_daemon/relay/outbox.h"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::outbox {

namespace log = tosk_protocol::log;
using namespace std::chrono_literals;

namespace {

// Ids restart from an unpredictable value at every daemon start, so a
// reconnecting daemon does not reuse the ids of its previous run.
std::uint64_t random_start() {
  std::uint64_t v = 0;
  tosk_protocol::crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace

std::shared_ptr<RelayOutbox> RelayOutbox::create(rt::Executor ex) {
  return std::make_shared<RelayOutbox>(std::move(ex));
}

RelayOutbox::RelayOutbox(rt::Executor ex) : next_op_(random_start()), notify_(ex, 1), mu_(ex) {}

void RelayOutbox::wake() { notify_.try_send(boost::system::error_code{}); }

rt::Task<std::vector<Dropped>> RelayOutbox::enqueue(OpId op, ClientMsg msg, std::optional<Lane> lane) {
  std::vector<Dropped> evicted;
  {
    auto guard = co_await mu_.lock();
    evicted = queue_.insert(op, std::move(msg), lane);
  }
  wake();
  co_return evicted;
}

rt::Task<std::vector<Dropped>> RelayOutbox::enqueue_auto(ClientMsg msg) {
  co_return co_await enqueue(next_op_id(), std::move(msg));
}

rt::Task<void> RelayOutbox::ack(OpId op) {
  auto guard = co_await mu_.lock();
  queue_.ack(op);
}

rt::Task<bool> RelayOutbox::withdraw(OpId op) {
  auto guard = co_await mu_.lock();
  co_return queue_.withdraw(op);
}

rt::Task<bool> RelayOutbox::withdraw_all(std::vector<OpId> ops) {
  auto guard = co_await mu_.lock();
  co_return queue_.withdraw_all(ops);
}

rt::Task<bool> RelayOutbox::holds(OpId op) {
  auto guard = co_await mu_.lock();
  co_return queue_.contains(op);
}

rt::Task<std::size_t> RelayOutbox::pending_count() {
  auto guard = co_await mu_.lock();
  co_return queue_.size();
}

rt::Task<void> RelayOutbox::reset_in_flight() {
  auto guard = co_await mu_.lock();
  queue_.reset_in_flight();
}

rt::Task<std::size_t> RelayOutbox::discard_identifies() {
  auto guard = co_await mu_.lock();
  co_return queue_.discard_identifies();
}

rt::Task<void> RelayOutbox::drain_once(RelayTx& tx, const LinkCheck& connected) {
  // One lock at a time: link state, then the queue, then the write half per
  // message. Producers never wait behind a network write.
  if (!co_await connected()) co_return;
  std::vector<std::pair<OpId, ClientMsg>> batch;
  {
    auto guard = co_await mu_.lock();
    batch = queue_.take_batch();
  }
  for (auto& [op, msg] : batch) {
    {
      auto guard = co_await mu_.lock();
      // Acknowledged, withdrawn or reset since the batch was taken: the
      // copy is stale; whatever still waits goes out in a later pass.
      if (!queue_.begin_write(op)) continue;
    }
    auto sent = co_await tx.send_envelope(op, std::move(msg));
    if (!sent) {
      log::warn(fmt::format("outbox send failed: {}", sent.error().message()));
      co_await reset_in_flight();
      wake();
      co_return;
    }
  }
}

rt::Task<void> RelayOutbox::run(std::shared_ptr<RelayOutbox> self, std::shared_ptr<RelayTx> tx,
                                LinkCheck connected) {
  for (;;) {
    auto [ec] = co_await self->notify_.async_receive(rt::use_tuple);
    if (ec) co_return;  // the channel only closes when the outbox goes away
    co_await self->drain_once(*tx, connected);
    // Collects the wakes of a burst of enqueues into one more pass.
    if (!co_await rt::sleep_for(50ms)) co_return;
  }
}

}  // namespace tosk_daemon::outbox
