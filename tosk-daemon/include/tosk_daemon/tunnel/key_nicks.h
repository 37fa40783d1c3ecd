// The nick each tunnel peer key was last used with: the nick a send or an
// answered offer named for it, by which a tunnel's messages are filed. A
// relay can make the daemon meet keys without end (offers from made-up
// nicks, each listing devices), so the map is bounded: past `max_entries`
// the least recently used quarter goes, and `forget_idle` drops the entries
// unused for `idle_limit` whose key the caller does not keep. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tosk_daemon/state/key_hash.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::tunnel {

class KeyNicks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_entries = 4096;
  static constexpr std::chrono::minutes idle_limit{10};

  void insert(const tosk_protocol::PeerKey& key, std::string nick, Clock::time_point now = Clock::now());
  // The nick, and the entry counts as used at `now`.
  std::optional<std::string> get(const tosk_protocol::PeerKey& key, Clock::time_point now = Clock::now());
  // Drops entries unused since `now - idle_limit` unless `keep` holds for
  // their key (a live connection, an attempt). `keep` runs with no lock held.
  void forget_idle(Clock::time_point now, const std::function<bool(const tosk_protocol::PeerKey&)>& keep);
  std::size_t size() const;

 private:
  struct Entry {
    std::string nick;
    Clock::time_point used;
  };
  void trim_locked();

  mutable std::mutex mu_;
  std::unordered_map<tosk_protocol::PeerKey, Entry, state::BytesHash> map_;  // under mu_
};

}  // namespace tosk_daemon::tunnel
