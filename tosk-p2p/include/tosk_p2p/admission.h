// Who may open a tunnel to us. A first handshake message for an unknown conn
// id creates a responder only when its initiator's static key is admitted:
// for an id the daemon registered (it expects that peer), one of the keys
// registered with it; for any other id, a key the daemon's check knows. The
// message is read here, before any connection exists, so a stranger gets no
// state and no answer. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/ids.h"
#include "tosk_p2p/clock.h"

namespace tosk_p2p {

// Reads a first handshake message against our static key and gives the
// initiator's static key, or nothing when the message does not read. The
// Noise layer supplies it; it must not keep the message.
using ReadInitiatorKey = std::function<std::optional<tosk_protocol::PeerKey>(
    const tosk_protocol::crypto::X25519Secret& static_key, tosk_protocol::ByteView message)>;

// The daemon's check of a key it knows (a contact, a room member...).
using KnownKey = std::function<bool(const tosk_protocol::PeerKey&)>;

// Conn ids the daemon told the peer to use, each with the keys it expects.
// A relay can hand the daemon offers without end, and most never lead to a
// handshake: each registration adds the ones that expired before `now` to
// the dropped, and past `max_entries` the oldest go first.
class ResponderRegistry {
 public:
  static constexpr std::size_t max_entries = 512;

  // Registers `conn_id` from `now` for `lifetime` (one lifetime for all, so
  // entries expire in the order they were made), replacing an earlier one.
  void expect(std::uint64_t conn_id, std::vector<tosk_protocol::PeerKey> keys, Instant now, Duration lifetime);
  // None when the id is not registered or its time has passed (an expired
  // entry is dropped).
  std::optional<std::vector<tosk_protocol::PeerKey>> keys_for(std::uint64_t conn_id, Instant now);
  void forget(std::uint64_t conn_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<tosk_protocol::PeerKey> keys;
    Instant expires;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // (conn id, expiry) in the order made; a pair whose entry was replaced or
  // forgotten since is skipped when it comes up.
  std::deque<std::pair<std::uint64_t, Instant>> order_;
};

// Whether `key` is one of `keys`, in time independent of which one matches.
bool key_among(const tosk_protocol::PeerKey& key, const std::vector<tosk_protocol::PeerKey>& keys);

// At most `per_second` reads in each one-second window. Owned by one receive
// loop; not thread-safe.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint32_t per_second) : per_second_(per_second) {}
  bool take(Instant now);

 private:
  std::uint32_t per_second_;
  std::optional<Instant> window_start_;
  std::uint32_t used_ = 0;
};

}  // namespace tosk_p2p
