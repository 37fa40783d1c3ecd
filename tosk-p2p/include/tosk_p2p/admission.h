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
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

// Conn ids the daemon told the peer to use, each with the keys it expects
// and the nick whose offer it answers (its owner). A relay can hand the
// daemon offers without end, and most never lead to a handshake: entries
// expire after their lifetime, and past `max_entries` an older one goes
// first. Every owner has a share: its own offers push out its own oldest
// entries once it holds `max_per_owner`, and when the registry is full the
// oldest entry of whoever holds the most goes, so one nick's offers never
// push out another nick's registration while it holds no more than that
// nick. Strangers cost nothing to make up, so when the registry is full a
// stranger's entry goes before a contact's, and a stranger's new one is not
// kept while contacts alone fill it.
enum class Standing : std::uint8_t { stranger, contact };

class ResponderRegistry {
 public:
  static constexpr std::size_t max_entries = 512;
  static constexpr std::size_t max_per_owner = 32;

  // Registers `conn_id` for `owner` from `now` for `lifetime` (one lifetime
  // for all, so entries expire in the order they were made), replacing an
  // earlier one; `standing` is the owner's from now on. True when no sweep
  // is pending: the caller then starts one (`sweep` until it returns none).
  // False, and nothing kept, for a stranger's id while contacts alone fill
  // the registry.
  bool expect(std::uint64_t conn_id, std::string owner, std::vector<tosk_protocol::PeerKey> keys, Instant now,
              Duration lifetime, Standing standing = Standing::stranger);
  // None when the id is not registered or its time has passed (an expired
  // entry is dropped).
  std::optional<std::vector<tosk_protocol::PeerKey>> keys_for(std::uint64_t conn_id, Instant now);
  void forget(std::uint64_t conn_id);
  // Drops the entries expired at `now`; when to sweep next (the earliest
  // expiry left), or none when nothing is left (the sweep ends).
  std::optional<Instant> sweep(Instant now);
  std::size_t size() const;

 private:
  using Made = std::pair<std::uint64_t, Instant>;  // (conn id, expiry)
  struct Entry {
    std::string owner;
    std::vector<tosk_protocol::PeerKey> keys;
    Instant expires;
  };
  struct Owned {
    Standing standing = Standing::stranger;
    std::size_t held = 0;
    std::deque<Made> made;  // the owner's, in the order made
  };
  using Entries = std::unordered_map<std::uint64_t, Entry>;

  // Whether `made` is its id's current entry. A pair whose entry was
  // replaced, forgotten or evicted since is skipped when it comes up, and
  // the stale ones are cleared out once they outnumber the live.
  bool current_locked(const Made& made) const;
  void drop_stale_front_locked(std::deque<Made>& made) const;
  void remove_locked(Entries::iterator it);
  void drop_expired_locked(Instant now);
  void evict_oldest_locked(Owned& owned);
  // Removes the oldest entry of an owner of `standing` holding the most.
  void evict_from_largest_locked(Standing standing);
  // Makes room for a newcomer of `standing` in a full registry: false when
  // it is a stranger and only contacts hold entries.
  bool make_room_locked(Standing standing);
  void count_owner_locked(Standing standing, std::size_t held, int change);
  std::map<std::size_t, std::size_t>& holding_locked(Standing standing) {
    return standing == Standing::contact ? contacts_holding_ : strangers_holding_;
  }

  mutable std::mutex mu_;
  Entries entries_;
  std::unordered_map<std::string, Owned> owners_;  // none holding nothing
  // Entries held -> owners holding that many, strangers and contacts apart.
  std::map<std::size_t, std::size_t> strangers_holding_;
  std::map<std::size_t, std::size_t> contacts_holding_;
  std::deque<Made> order_;                              // every entry, in the order made
  bool sweeping_ = false;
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
