// Replies awaited for relay operations: per operation id, the one-shot sender
// of the reply type the waiting caller expects. The waiter and the code that
// answers agree on that type; a reply of another type is never delivered, it
// only ends the wait (the waiter then reports the operation as aborted).
//
// Thread-safe: a sharded map; each entry is taken out of the map before it is
// used, so a sender is answered or dropped by exactly one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tosk_daemon/rt/oneshot.h"
#include "tosk_daemon/rt/sharded_map.h"

namespace tosk_daemon::state {

class PendingOps {
  struct SlotBase {
    virtual ~SlotBase() = default;
  };
  template <class T>
  struct Slot final : SlotBase {
    explicit Slot(typename rt::Oneshot<T>::Sender s) : tx(std::move(s)) {}
    typename rt::Oneshot<T>::Sender tx;
  };
  // The boxed sender sits behind its own mutex: it is taken out by another task.
  struct Entry {
    std::mutex mu;
    std::unique_ptr<SlotBase> slot;
  };

 public:
  // Stores the sender under `op`, replacing (and so closing) any earlier one.
  template <class T>
  void insert(std::uint64_t op, typename rt::Oneshot<T>::Sender tx) {
    auto e = std::make_shared<Entry>();
    e->slot = std::make_unique<Slot<T>>(std::move(tx));
    map_.insert(op, std::move(e));
  }

  // What became of a reply handed to `deliver_to`.
  enum class Delivery { taken, no_entry, wrong_type, waiter_gone };

  // Removes the entry and sends `reply` on it when it is a sender of T. A
  // sender of another type is dropped (its waiter then sees the channel
  // closed); a waiter that has gone drops the reply.
  template <class T>
  Delivery deliver_to(std::uint64_t op, T reply) {
    deadlines_.erase(op);
    auto e = map_.erase(op);
    if (!e) return Delivery::no_entry;
    std::unique_ptr<SlotBase> slot;
    {
      std::lock_guard lock((*e)->mu);
      slot = std::move((*e)->slot);
    }
    auto* typed = dynamic_cast<Slot<T>*>(slot.get());
    if (typed == nullptr) return Delivery::wrong_type;
    return typed->tx.send(std::move(reply)) ? Delivery::taken : Delivery::waiter_gone;
  }
  // True when a waiting receiver took the reply.
  template <class T>
  bool deliver(std::uint64_t op, T reply) {
    return deliver_to<T>(op, std::move(reply)) == Delivery::taken;
  }
  // Like `deliver_to`, but an entry waiting for another type is left as it
  // is: a plain success result must not end a wait for a typed answer.
  template <class T>
  Delivery deliver_if(std::uint64_t op, T reply) {
    auto e = map_.get(op);
    if (!e) return Delivery::no_entry;
    std::unique_ptr<SlotBase> slot;
    {
      std::lock_guard lock((*e)->mu);
      if (dynamic_cast<Slot<T>*>((*e)->slot.get()) == nullptr) return Delivery::wrong_type;
      slot = std::move((*e)->slot);
    }
    (void)map_.erase(op);
    return static_cast<Slot<T>&>(*slot).tx.send(std::move(reply)) ? Delivery::taken : Delivery::waiter_gone;
  }

  // Whether `op` is waiting for a reply of type T (also when nobody awaits
  // the reply any more).
  template <class T>
  bool awaits(std::uint64_t op) const {
    auto e = map_.get(op);
    if (!e) return false;
    std::lock_guard lock((*e)->mu);
    return dynamic_cast<const Slot<T>*>((*e)->slot.get()) != nullptr;
  }

  // Removes the entry, closing its channel; true when there was one.
  bool drop(std::uint64_t op) {
    deadlines_.erase(op);
    return map_.erase(op).has_value();
  }
  // Entry `op` is given up at `when` unless answered or dropped first.
  void expire_at(std::uint64_t op, std::chrono::steady_clock::time_point when) { deadlines_.insert(op, when); }
  // Removes the entries whose time is past `now`; the ids of those that were
  // still waiting.
  std::vector<std::uint64_t> take_expired(std::chrono::steady_clock::time_point now) {
    std::vector<std::uint64_t> due;
    deadlines_.for_each([&](std::uint64_t op, const auto& when) {
      if (when <= now) due.push_back(op);
    });
    std::vector<std::uint64_t> out;
    for (const std::uint64_t op : due) {
      deadlines_.erase(op);
      if (map_.erase(op)) out.push_back(op);
    }
    return out;
  }

  bool contains(std::uint64_t op) const { return map_.contains(op); }
  // The ids waiting now, in no defined order.
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    map_.for_each([&](std::uint64_t op, const auto&) { out.push_back(op); });
    return out;
  }
  std::size_t size() const { return map_.size(); }

 private:
  rt::ShardedMap<std::uint64_t, std::shared_ptr<Entry>> map_;
  // Operations nobody awaits, with the time their answer is given up.
  rt::ShardedMap<std::uint64_t, std::chrono::steady_clock::time_point> deadlines_;
};

}  // namespace tosk_daemon::state
