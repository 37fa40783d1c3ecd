/*
 * Holds outgoing client messages keyed by op id until the relay acknowledges them, with a separate
 * capacity per lane. `insert` files each entry in a lane and evicts that lane's oldest entries
 * once it is over capacity. `take_batch` walks the global send order and marks entries in flight,
 * and `begin_write` marks them written, after which they can no longer be withdrawn. Removing an
 * entry only drops it from `entries_` and from the per-lane count in `held_`. Stale ids stay in
 * the order deques until `pop_stale_front` trims them from the front or `compact_order` rebuilds
 * the deques.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "tosk_daemon/relay/outbox.h"

namespace tosk_daemon::outbox {

// Only acks and signals get their own lanes. Everything else is general, so the receipt lane is
// reached only when a caller passes it to `insert` as `filed`.
Lane lane_of(const ClientMsg& msg) {
  namespace client = tosk_protocol::signaling::client;
  if (msg.is<client::MailboxAck>() || msg.is<client::FileBlobAck>()) return Lane::ack;
  if (msg.is<client::SignalToNick>() || msg.is<client::SignalToDevice>()) return Lane::signal;
  return Lane::general;
}

// The general lane falls through to the shared `capacity`.
std::size_t lane_capacity(Lane lane) {
  switch (lane) {
    case Lane::ack:
      return ack_capacity;
    case Lane::signal:
      return signal_capacity;
    case Lane::receipt:
      return receipt_capacity;
    case Lane::general:
      break;
  }
  return capacity;
}

bool Queue::in_lane(OpId op, Lane lane) const {
  auto it = entries_.find(op);
  return it != entries_.end() && it->second.lane == lane;
}

// The id stays in `order_` and in its lane deque. Later walks skip it because `entries_` no longer
// has it.
void Queue::remove(std::unordered_map<OpId, OutboxEntry>::iterator it) {
  --held_[static_cast<std::size_t>(it->second.lane)];
  entries_.erase(it);
}

// Re-inserting a known op replaces the entry, clears its in-flight and written flags, and appends
// the id again. Any earlier copy of the id still in the orders is the position walks act on first.
std::vector<Dropped> Queue::insert(OpId op, ClientMsg msg, std::optional<Lane> filed) {
  const Lane lane = filed.value_or(lane_of(msg));
  if (auto it = entries_.find(op); it != entries_.end()) remove(it);
  entries_.emplace(op, OutboxEntry{std::move(msg), lane, false, false});
  ++held_[static_cast<std::size_t>(lane)];
  order_.push_back(op);
  auto& mine = lane_order(lane);
  mine.push_back(op);

  std::vector<Dropped> evicted;
  // Each pass pops the front of this lane's order and drops it if it is still live there. For
  // example, with capacity 2 holding a and b, inserting c gives size 3, so a is evicted. The empty
  // check ends the loop if every remaining id is stale.
  while (size(lane) > lane_capacity(lane) && !mine.empty()) {
    const OpId oldest = mine.front();
    mine.pop_front();
    // An id whose entry was removed, or re-filed into another lane, is stale here and is discarded
    // without counting as evicted.
    if (!in_lane(oldest, lane)) continue;
    auto it = entries_.find(oldest);
    evicted.push_back(Dropped{std::move(it->second.msg), lane});
    remove(it);
  }
  // Evictions can leave dead ids at the front of the global order.
  if (!evicted.empty()) pop_stale_front();
  // Ids of acknowledged entries behind a long-lived front entry are only
  // popped once they reach the front; keep the orders from growing without
  // bound when the front never moves.
  if (order_.size() > 2 * entries_.size() + 64 || mine.size() > 2 * lane_capacity(lane) + 64) compact_order();
  return evicted;
}

// Messages are copied into the batch and stay queued until acked or withdrawn. An entry already in
// flight, including a duplicate id later in the order, is skipped, so it is sent at most once per
// batch cycle.
std::vector<std::pair<OpId, ClientMsg>> Queue::take_batch() {
  std::vector<std::pair<OpId, ClientMsg>> batch;
  for (const OpId op : order_) {
    auto it = entries_.find(op);
    if (it == entries_.end() || it->second.in_flight) continue;
    it->second.in_flight = true;
    batch.emplace_back(op, it->second.msg);
  }
  return batch;
}

// Only an entry handed out by `take_batch` and not yet reset can be marked written.
bool Queue::begin_write(OpId op) {
  auto it = entries_.find(op);
  if (it == entries_.end() || !it->second.in_flight) return false;
  it->second.written = true;
  return true;
}

// An unknown or already-removed id is a no-op, apart from trimming stale fronts.
void Queue::ack(OpId op) { erase_entry(op); }

// Returns false for unknown ids and for entries already written, since those may have reached the
// relay.
bool Queue::withdraw(OpId op) {
  auto it = entries_.find(op);
  if (it == entries_.end() || it->second.written) return false;
  erase_entry(op);
  return true;
}

// Either every listed op is withdrawn or none is. Ids with no entry neither block the withdrawal
// nor count.
bool Queue::withdraw_all(std::span<const OpId> ops) {
  for (const OpId op : ops) {
    auto it = entries_.find(op);
    if (it != entries_.end() && it->second.written) return false;
  }
  for (const OpId op : ops) erase_entry(op);
  return true;
}

// The written flag is kept, so those entries still refuse withdrawal but appear again in the next
// batch.
void Queue::reset_in_flight() {
  for (auto& [op, entry] : entries_) entry.in_flight = false;
}

// The successor iterator is taken before `remove`, because erasing invalidates `it`.
std::size_t Queue::discard_identifies() {
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.msg.is<tosk_protocol::signaling::client::Identify>()) {
      remove(it);
      ++removed;
    }
    it = next;
  }
  if (removed > 0) compact_order();
  return removed;
}

void Queue::erase_entry(OpId op) {
  if (auto it = entries_.find(op); it != entries_.end()) remove(it);
  pop_stale_front();
}

// Ids deeper in a deque stay until they reach the front or `compact_order` runs.
void Queue::pop_stale_front() {
  if (entries_.empty()) {
    order_.clear();
    for (auto& o : lane_order_) o.clear();
    return;
  }
  while (!order_.empty() && !entries_.contains(order_.front())) order_.pop_front();
  for (std::size_t i = 0; i < lane_count; ++i) {
    auto& o = lane_order_[i];
    while (!o.empty() && !in_lane(o.front(), static_cast<Lane>(i))) o.pop_front();
  }
}

// Keeps the first occurrence of each id that still has an entry (in its
// lane): the same positions every walk of the orders would act on.
void Queue::compact_order() {
  // A lane of nullopt means the global order, where an id is live if it has any entry.
  const auto compact = [this](std::deque<OpId>& order, std::optional<Lane> lane) {
    std::unordered_set<OpId> seen;
    std::deque<OpId> kept;
    for (const OpId op : order) {
      const bool live = lane ? in_lane(op, *lane) : entries_.contains(op);
      if (live && seen.insert(op).second) kept.push_back(op);
    }
    order = std::move(kept);
  };
  compact(order_, std::nullopt);
  for (std::size_t i = 0; i < lane_count; ++i) compact(lane_order_[i], static_cast<Lane>(i));
}

bool carries_message(const ClientMsg& msg) {
  namespace client = tosk_protocol::signaling::client;
  return msg.is<client::BbsPost>() || msg.is<client::BbsReply>() || msg.is<client::RelayDm>() ||
         msg.is<client::Reserved19>() || msg.is<client::RelayDmToDevice>() || msg.is<client::RelayCastToDevice>() ||
         msg.is<client::ThreadLobbySay>() || msg.is<client::CohortLobbySay>() || msg.is<client::RelayFileToDevice>();
}

// Only drops from the general lane count as lost user messages, even if a message-carrying entry
// was filed elsewhere.
bool users_message(const Dropped& d) { return d.lane == Lane::general && carries_message(d.msg); }

std::optional<std::string> overflow_notice(std::span<const Dropped> dropped) {
  const auto messages = std::count_if(dropped.begin(), dropped.end(), users_message);
  return overflow_notice(dropped.size(), static_cast<std::size_t>(messages));
}

// Returns nullopt when nothing was dropped. For example, with 3 dropped and 1 message, the
// singular wording is chosen.
std::optional<std::string> overflow_notice(std::size_t dropped, std::size_t messages) {
  if (dropped == 0) return std::nullopt;
  std::string detail;
  if (messages == 0) {
    detail = "none of them were messages";
  } else if (messages == 1) {
    detail = "1 of them was a message that will never arrive";
  } else {
    detail = fmt::format("{} of them were messages that will never arrive", messages);
  }
  return fmt::format("the relay backlog hit its limit; {} queued operation(s) were dropped \xE2\x80\x94 {}",
                     dropped, detail);
}

}  // namespace tosk_daemon::outbox
