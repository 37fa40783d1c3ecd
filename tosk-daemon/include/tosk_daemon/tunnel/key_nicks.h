// The nick each tunnel peer key was last used with: the nick a send or an
// answered offer named for it, by which a tunnel's messages are filed. A
// relay can make the daemon meet keys without end (offers from made-up
// nicks, each listing devices), so the map is bounded: past `max_entries`
// the least recently used go, down to three quarters, but never the entry
// of a key the owner says is live (a connection, an attempt: an idle tunnel
// must keep filing its lines under its nick); and `forget_idle` drops the
// entries unused for `idle_limit` whose key the caller does not keep.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tosk_daemon/state/key_hash.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::tunnel {

class KeyNicks {
 public:
  using Clock = std::chrono::steady_clock;
  using KeyTest = std::function<bool(const tosk_protocol::PeerKey&)>;
  static constexpr std::size_t max_entries = 4096;
  static constexpr std::chrono::minutes idle_limit{10};

  // `live` runs with no lock of the map held; none keeps nothing.
  explicit KeyNicks(KeyTest live = {}) : live_(std::move(live)) {}

  void insert(const tosk_protocol::PeerKey& key, std::string nick, Clock::time_point now = Clock::now());
  // The nick, and the entry counts as used at `now`.
  std::optional<std::string> get(const tosk_protocol::PeerKey& key, Clock::time_point now = Clock::now());
  // Drops entries unused since `now - idle_limit` unless `keep` holds for
  // their key (a live connection, an attempt). `keep` runs with no lock held.
  void forget_idle(Clock::time_point now, const KeyTest& keep);
  std::size_t size() const;

 private:
  struct Entry {
    std::string nick;
    Clock::time_point used;
  };
  // Past `max_entries`: the least recently used that are not live go.
  void trim();

  const KeyTest live_;
  mutable std::mutex mu_;
  std::unordered_map<tosk_protocol::PeerKey, Entry, state::BytesHash> map_;  // under mu_
};

}  // namespace tosk_daemon::tunnel
