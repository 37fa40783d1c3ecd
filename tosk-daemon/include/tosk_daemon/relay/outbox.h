// The relay outbox: every message for the relay waits here under an
// operation id until the relay acknowledges it. One drain task writes queued
// messages through `RelayTx`, only while the relay link is connected; a sent
// message stays (in flight) until acknowledged and is sent again after a
// reconnect. Entries are kept in lanes, each with its own cap: beyond it the
// lane's oldest are dropped and handed back to the caller, which tells the
// user. Acknowledgements of mailbox items and files, acknowledgements of
// direct messages sent to their senders, and tunnel signals (offers and
// answers, which a peer can make us send without end) have lanes of their
// own, so neither a flood of them nor a full backlog of everything else takes
// the room of the others.
//
// `Queue` is a plain value, not thread-safe. `RelayOutbox` guards it with an
// async mutex held for one queue step at a time (never across a network
// write) and is shared by `std::shared_ptr`; all of it is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tosk_daemon/relay/relay_tx.h"
#include "tosk_daemon/rt/async_mutex.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::outbox {

using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::signaling::OpId;
using net::relay::tx::RelayTx;

// What an entry is, for the cap it counts against.
enum class Lane : std::uint8_t {
  general,  // everything not below
  ack,      // mailbox and file-blob acknowledgements
  signal,   // tunnel offers and answers
  receipt,  // a direct message's acknowledgement to its sender (a sealed
            // cast, filed here by whoever queues it: its kind says nothing)
};
inline constexpr std::size_t lane_count = 4;
// The lane of a message by its kind (never `receipt`).
Lane lane_of(const ClientMsg& msg);

// Entries, not ids in `order`, count against the caps. An acknowledgement
// is a few bytes, and one dropped brings its item back at every sign-in.
// Signals keep the room they had beside everything else; a burst of mailbox
// items is answered twice per item, to the relay and to its sender.
inline constexpr std::size_t capacity = 1024;
inline constexpr std::size_t ack_capacity = 4096;
inline constexpr std::size_t signal_capacity = 1024;
inline constexpr std::size_t receipt_capacity = 4096;
std::size_t lane_capacity(Lane lane);

// An entry the cap evicted, with the lane it was in.
struct Dropped {
  ClientMsg msg;
  Lane lane = Lane::general;
  friend bool operator==(const Dropped&, const Dropped&) = default;
};

struct OutboxEntry {
  ClientMsg msg;
  Lane lane = Lane::general;
  bool in_flight = false;  // taken into a batch and not reset since
  bool written = false;    // handed to the write half at least once; never cleared
};

class Queue {
 public:
  // Stores `msg` under `op` in `lane` (by default its kind's), replacing an
  // entry already there (its flags cleared), and appends `op` to the arrival
  // order; an id keeps its earliest position. Then evicts the oldest entries
  // of that lane, in flight or not, until at most its cap remain, and
  // returns them oldest first. Nothing is logged here: the caller tells of a
  // burst once.
  std::vector<Dropped> insert(OpId op, ClientMsg msg, std::optional<Lane> lane = std::nullopt);

  // Copies of every entry not in flight, in arrival order, now marked in
  // flight. The entries stay queued.
  std::vector<std::pair<OpId, ClientMsg>> take_batch();

  // The writer is about to write `op` taken in a batch: false when the entry
  // is gone or no longer in flight (acknowledged, withdrawn, evicted, reset
  // or replaced since), so the stale copy is not written; else marks it
  // written.
  bool begin_write(OpId op);

  // Removes the entry of `op` if any (the relay answered it).
  void ack(OpId op);

  // Removes the entry of `op` only if it was never handed to the write half,
  // so a caller that gave up on it can be sure it will not go out later.
  // True when it removed it; false when absent or possibly already written.
  bool withdraw(OpId op);

  // Removes the entries of all of `ops` when none of them was ever handed to
  // the write half; otherwise removes nothing and returns false. A message
  // sent as several operations is then taken back whole or not at all.
  bool withdraw_all(std::span<const OpId> ops);

  // Every entry back to waiting, so all unacknowledged ones go out again.
  void reset_in_flight();

  // Removes every `Identify` (left from an earlier connection; the link sends
  // a fresh one). Returns how many.
  std::size_t discard_identifies();

  std::size_t size() const { return entries_.size(); }
  std::size_t size(Lane lane) const { return held_[static_cast<std::size_t>(lane)]; }
  bool contains(OpId op) const { return entries_.contains(op); }
  // Length of the arrival order, stale ids included (for tests).
  std::size_t order_len() const { return order_.size(); }

 private:
  void erase_entry(OpId op);
  // Takes the entry out of `entries_` and its lane's count.
  void remove(std::unordered_map<OpId, OutboxEntry>::iterator it);
  void pop_stale_front();
  void compact_order();
  // Whether `op` has an entry in `lane`.
  bool in_lane(OpId op, Lane lane) const;
  std::deque<OpId>& lane_order(Lane lane) { return lane_order_[static_cast<std::size_t>(lane)]; }

  std::unordered_map<OpId, OutboxEntry> entries_;
  // Arrival order; may hold ids whose entries are gone and an id more than
  // once. Both are skipped where met; only the first occurrence counts.
  std::deque<OpId> order_;
  // The same per lane, for eviction; stale ids are skipped likewise.
  std::array<std::deque<OpId>, lane_count> lane_order_;
  std::array<std::size_t, lane_count> held_{};
};

// The user-facing notice for operations the cap evicted: "the relay backlog
// hit its limit; {n} queued operation(s) were dropped — {detail}", where the
// detail counts the dropped ones that were the user's messages. Nothing when
// `dropped` is empty. The notice's code is `overflow_notice_code`.
inline constexpr std::string_view overflow_notice_code = "outbox_overflow";
std::optional<std::string> overflow_notice(std::span<const Dropped> dropped);
// The same for `dropped` operations of which `messages` carried a message.
std::optional<std::string> overflow_notice(std::size_t dropped, std::size_t messages);

// True for the `ClientMsg` kinds that carry something the user sent (board
// posts and replies, sealed direct messages and invitations, room casts,
// lobby lines, sealed files); the rest are operations.
bool carries_message(const ClientMsg& msg);
// Whether an evicted entry was something the user sent: a message kind in
// the general lane (an acknowledgement cast has a lane of its own).
bool users_message(const Dropped& d);

// Whether the relay link is connected right now. Must not be a coroutine
// lambda with captures (they would dangle): return the awaitable of a plain
// coroutine function that takes what it needs by value.
using LinkCheck = std::function<rt::Task<bool>()>;

class RelayOutbox {
 public:
  // An empty queue, a fresh wake-up, op ids from a random start.
  static std::shared_ptr<RelayOutbox> create(rt::Executor ex);
  explicit RelayOutbox(rt::Executor ex);
  RelayOutbox(const RelayOutbox&) = delete;
  RelayOutbox& operator=(const RelayOutbox&) = delete;

  // The counter's value, then +1 (wrapping), in one atomic step; no lock, so
  // a waiter can be registered under the id before the message is queued.
  OpId next_op_id() { return OpId{next_op_.fetch_add(1, std::memory_order_relaxed)}; }

  // `Queue::insert`, then one wake of the drain task. Returns the evicted
  // entries, oldest first.
  rt::Task<std::vector<Dropped>> enqueue(OpId op, ClientMsg msg, std::optional<Lane> lane = std::nullopt);
  // `enqueue` under a fresh op id.
  rt::Task<std::vector<Dropped>> enqueue_auto(ClientMsg msg);
  rt::Task<void> ack(OpId op);
  rt::Task<bool> withdraw(OpId op);
  rt::Task<bool> withdraw_all(std::vector<OpId> ops);
  // Whether `op` still waits for the relay's acknowledgement.
  rt::Task<bool> holds(OpId op);
  rt::Task<std::size_t> pending_count();
  rt::Task<void> reset_in_flight();
  rt::Task<std::size_t> discard_identifies();

  // Wakes the drain task. Wakes while it is busy collapse into one.
  void wake();

  // One pass: unless `connected`, nothing. Else takes a batch and writes it
  // in order through `tx`. At the first failure logs "outbox send failed:
  // {}", puts every entry back to waiting, wakes once more and leaves the
  // rest of the batch queued.
  rt::Task<void> drain_once(RelayTx& tx, const LinkCheck& connected);

  // The drain task: wait for a wake, one pass, pause 50 ms, again. Never
  // returns; stop it by cancelling.
  static rt::Task<void> run(std::shared_ptr<RelayOutbox> self, std::shared_ptr<RelayTx> tx,
                            LinkCheck connected);

 private:
  std::atomic<std::uint64_t> next_op_;
  // One permit: a wake with nobody waiting is kept, more collapse into it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> notify_;
  rt::AsyncMutex mu_;
  Queue queue_;  // guarded by mu_
};

}  // namespace tosk_daemon::outbox
