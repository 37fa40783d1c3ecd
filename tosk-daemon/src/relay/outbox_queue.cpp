#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "tosk_daemon/relay/outbox.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::outbox {

namespace log = tosk_protocol::log;

std::vector<ClientMsg> Queue::insert(OpId op, ClientMsg msg) {
  entries_.insert_or_assign(op, OutboxEntry{std::move(msg), false, false});
  order_.push_back(op);

  std::vector<ClientMsg> evicted;
  while (entries_.size() > capacity && !order_.empty()) {
    const OpId oldest = order_.front();
    order_.pop_front();
    auto it = entries_.find(oldest);
    if (it == entries_.end()) continue;
    log::warn(fmt::format("outbox full ({}); dropping the oldest unsent op", capacity), {{"op", oldest.value}});
    evicted.push_back(std::move(it->second.msg));
    entries_.erase(it);
  }
  // Ids of acknowledged entries behind a long-lived front entry are only
  // popped once they reach the front; keep `order_` from growing without
  // bound when the front never moves.
  if (order_.size() > 2 * capacity + 64) compact_order();
  return evicted;
}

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

bool Queue::begin_write(OpId op) {
  auto it = entries_.find(op);
  if (it == entries_.end() || !it->second.in_flight) return false;
  it->second.written = true;
  return true;
}

void Queue::ack(OpId op) { erase_entry(op); }

bool Queue::withdraw(OpId op) {
  auto it = entries_.find(op);
  if (it == entries_.end() || it->second.written) return false;
  erase_entry(op);
  return true;
}

bool Queue::withdraw_all(std::span<const OpId> ops) {
  for (const OpId op : ops) {
    auto it = entries_.find(op);
    if (it != entries_.end() && it->second.written) return false;
  }
  for (const OpId op : ops) erase_entry(op);
  return true;
}

void Queue::reset_in_flight() {
  for (auto& [op, entry] : entries_) entry.in_flight = false;
}

std::size_t Queue::discard_identifies() {
  const std::size_t removed = std::erase_if(entries_, [](const auto& kv) {
    return kv.second.msg.template is<tosk_protocol::signaling::client::Identify>();
  });
  if (removed > 0) {
    std::erase_if(order_, [this](OpId op) { return !entries_.contains(op); });
  }
  return removed;
}

void Queue::erase_entry(OpId op) {
  entries_.erase(op);
  pop_stale_front();
}

void Queue::pop_stale_front() {
  if (entries_.empty()) {
    order_.clear();
    return;
  }
  while (!order_.empty() && !entries_.contains(order_.front())) order_.pop_front();
}

// Keeps the first occurrence of each id that still has an entry: the same
// positions every walk of `order_` would act on.
void Queue::compact_order() {
  std::unordered_set<OpId> seen;
  std::deque<OpId> kept;
  for (const OpId op : order_) {
    if (entries_.contains(op) && seen.insert(op).second) kept.push_back(op);
  }
  order_ = std::move(kept);
}

bool carries_message(const ClientMsg& msg) {
  switch (msg.index()) {
    case 5:   // board post
    case 18:  // sealed direct message to a nick
    case 19:
    case 24:  // sealed direct message to one device
    case 25:  // sealed room cast to one device
      return true;
    default:
      return false;
  }
}

std::optional<std::string> overflow_notice(std::span<const ClientMsg> dropped) {
  if (dropped.empty()) return std::nullopt;
  const auto messages = std::count_if(dropped.begin(), dropped.end(), carries_message);
  std::string detail;
  if (messages == 0) {
    detail = "none of them were messages";
  } else if (messages == 1) {
    detail = "1 of them was a message that will never arrive";
  } else {
    detail = fmt::format("{} of them were messages that will never arrive", messages);
  }
  return fmt::format("the relay backlog hit its limit; {} queued operation(s) were dropped \xE2\x80\x94 {}",
                     dropped.size(), detail);
}

}  // namespace tosk_daemon::outbox
