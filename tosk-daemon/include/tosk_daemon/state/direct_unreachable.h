// Peers a tunnel could not reach lately: an attempt toward the key failed
// (its answer named no usable address, its dial gave up, it ran out of time,
// or a direct message waited on it past the acknowledgement limit). While a
// key is remembered, direct messages to it go straight through the relay,
// and a send may retry the tunnel in the background at most once per
// `retry_every`, so a peer on a network that blocks UDP costs one quiet
// attempt per half minute, not one per message. A tunnel that comes up
// clears the key.
//
// Bounded: past `max_entries` the entry that expires first goes. Nothing is
// persisted; a restart starts with every peer worth a try. Thread-safe: one
// mutex, held for one change.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "tosk_daemon/state/key_hash.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

class DirectUnreachable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_entries = 1024;
  static constexpr std::chrono::minutes remember_for{5};
  static constexpr std::chrono::seconds retry_every{30};

  // The key failed at `now`: remembered until `now + remember_for`, and its
  // next background retry is due `retry_every` after `now`.
  void mark(const tosk_protocol::PeerKey& key, Clock::time_point now = Clock::now());
  // Whether the key failed within `remember_for` before `now`.
  bool remembered(const tosk_protocol::PeerKey& key, Clock::time_point now = Clock::now()) const;
  // True, once per `retry_every`, for a remembered key whose retry is due:
  // the caller tries a tunnel. False for a key not remembered.
  bool claim_retry(const tosk_protocol::PeerKey& key, Clock::time_point now = Clock::now());
  // A tunnel to the key is up.
  void forget(const tosk_protocol::PeerKey& key);
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point until;
    Clock::time_point retry_at;
  };
  void trim_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<tosk_protocol::PeerKey, Entry, BytesHash> map_;  // under mu_
};

}  // namespace tosk_daemon::state
