// The one-time prekeys of every bundle the relay may still hand out or hold
// mail for: in memory for the openers, and in "one-time-prekeys.dat"
// (one_time_file.h) so that mail mailboxed across a restart still opens.
//
// Each bundle is fresh and lands in a block of its own, so no key is ever
// offered twice and a key opens one message: the first opener takes it, and
// once that message is kept it is retired, its record zeroed in place. The
// relay replaces its whole pool with each bundle, so a block's keys are
// kept while it is the newest and then for `one_time_retention_secs` after
// the next one replaced it (the relay's mailbox keeps mail that long), at
// most `one_time_cap` keys in all, the oldest block going first.
//
// Each change costs a write of its own size, whatever the pool's: a new
// bundle is one block written and synced (into the slot of a block let go
// of, or at the end), a used key one record zeroed, a block let go of one
// block zeroed. The file never needs compacting: it holds at most one slot
// more than the cap.
//
// Thread-safe. Taking and giving back a key touch only its shard of the
// map, so openers work while a bundle is written. `mu_` orders the blocks'
// bookkeeping with every in-place write of a key record: it is held for a
// record's write, never for a bundle's (only the whole-file write of a
// first bundle or after a failure holds it). `add_mu_` lets one bundle (or
// one round of letting go) through at a time and is held across its writes.
// Lock order: add_mu_, then mu_, then a shard's lock. Not copyable or
// movable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/relay/one_time_file.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon::prekeys {

// Far above what a month of sign-ins keeps; the file is then about 4 MB.
inline constexpr std::size_t one_time_cap = 50000;
inline constexpr std::size_t bundle_cap = one_time_cap / one_time_per_bundle;
inline constexpr std::uint64_t one_time_retention_secs = 30 * 86400;

// When one block was published and given up by the relay (0: at the next
// block's publication).
struct BlockAge {
  std::uint64_t published = 0;
  std::uint64_t replaced = 0;
};

// Whether the oldest of `count` blocks goes at `now`: more than `cap`
// blocks are kept, or the relay gave it up (at its `replaced`, else at
// `next_published`, the next block's publication; never while it is the
// newest) more than `one_time_retention_secs` before `now`. A time later
// than `now` keeps it.
bool oldest_block_goes(const BlockAge& oldest, std::optional<std::uint64_t> next_published, std::size_t count,
                       std::uint64_t now, std::size_t cap = bundle_cap);

class OneTimeStore {
 public:
  // A store that keeps nothing on disk (until `load`), and at most `cap`
  // bundles.
  explicit OneTimeStore(std::size_t cap = bundle_cap) : cap_(cap) {}
  ~OneTimeStore();
  OneTimeStore(const OneTimeStore&) = delete;
  OneTimeStore& operator=(const OneTimeStore&) = delete;

  // Keeps the pool in the file at `path` from now on, loading what it
  // holds: a missing file is an empty pool; one that cannot be read or is
  // not a pool starts an empty pool (logged) and is replaced at the first
  // bundle. An older layout is migrated and written anew. What the bounds
  // let go of at `now`, and records that hold bytes without counting, are
  // zeroed. Call once, before any other use; `env` decides the home folder
  // that a first write creates.
  void load(std::filesystem::path path, tosk_config::Env env, std::uint64_t now);

  // A fresh key pair.
  struct Minted {
    PeerKey public_key;
    Secret<32> secret;
  };
  // Keeps `keys` (at most `one_time_per_bundle`) as the newest bundle,
  // published at `now`: on disk and synced before this returns, so the
  // relay may hand them out at once. The blocks the bounds then name go.
  // A failed write keeps nothing of the bundle and is returned (logged).
  tosk_protocol::Status add_bundle(std::vector<Minted> keys, std::uint64_t now);

  // The secret of `public_key`; none when unknown or taken. A key is out of
  // the pool once taken (one that an older layout offered in more than one
  // bundle stays) and stays on disk until it is retired or given back.
  std::optional<Secret<32>> take(const PeerKey& public_key);
  // The message a taken key opened is kept: the key leaves the pool and its
  // record is zeroed.
  void retire(const PeerKey& public_key);
  // The message did not open or was not kept: the key returns to the pool.
  void give_back(const PeerKey& public_key);

  // Lets go of what the bounds name at `now`.
  void evict(std::uint64_t now);

  // Keys that open a message now (taken ones are not counted).
  std::size_t count() const;
  bool holds(const PeerKey& public_key) const;
  std::size_t bundle_count() const;

 private:
  struct KeyHash {
    std::size_t operator()(const PeerKey& k) const noexcept;
  };
  struct Entry {
    Secret<32> secret;
    std::uint32_t slot = 0;
    std::uint32_t index = 0;
    bool reusable = false;
    bool taken = false;  // by an opener: out of the pool, still on disk
  };
  struct Block {
    std::uint32_t slot = 0;
    std::uint64_t published = 0;
    std::uint64_t replaced = 0;
    std::vector<PeerKey> keys;
  };

  // Under mu_: `blocks` and their keys join the pool.
  void install_locked(std::vector<StoredBlock> blocks);
  // Under mu_: the blocks the bounds name at `now` leave the pool; their
  // slots are returned to be zeroed (under add_mu_, before reuse).
  std::vector<std::uint32_t> evict_locked(std::uint64_t now);
  // Under mu_: a writable file that holds what memory holds, written whole
  // when there is none yet (the first bundle, or after a failure).
  tosk_protocol::Status ensure_file_locked();
  // Zeroes `len` bytes at `offset`; false (logged) on failure.
  bool zero_at(std::uint64_t offset, std::size_t len) const;

  // Mutable: the map's one-key access serves reads too.
  const std::size_t cap_;
  mutable rt::ShardedMap<PeerKey, Entry, KeyHash> keys_;
  std::mutex add_mu_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Block> blocks_;  // by seq; guarded by mu_
  std::vector<std::uint32_t> free_slots_;  // guarded by mu_
  std::uint32_t slot_count_ = 0;           // guarded by mu_
  std::uint64_t next_seq_ = 0;             // guarded by mu_
  int fd_ = -1;                            // set under mu_; -1: no writable file yet
  std::optional<std::filesystem::path> path_;
  tosk_config::Env env_ = tosk_config::Env::process();
};

}  // namespace tosk_daemon::prekeys
