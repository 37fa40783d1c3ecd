// The receiving half of the forward-secret layer: the signed prekey (an
// X25519 key signed by the device's Ed25519 key), the one of the previous
// rotation window, and a pool of one-time prekeys. The signed prekey
// survives restarts in "signed-prekey.dat" (72 bytes: current secret,
// creation time as u64 little-endian Unix seconds, previous secret or zeros).
//
// The one-time pool survives them in "one-time-prekeys.dat" beside it, so a
// message mailboxed across a restart still opens: the 8 bytes "toskotk2",
// the next id (u64), then per key its id, minting time, last publication
// time and flags (u64 little-endian each), its public key and its secret
// (32 bytes each). A file of the older layout ("toskotk1": id, minting time,
// secret) is read and written anew. What happens to a key between two
// rewrites is appended to "one-time-prekeys-used.dat" ("toskotu1", then one
// u64 per key: its id, the top bit set when the key stays), so using a key
// costs a small write whatever the pool's size.
//
// Every sign-in publishes a bundle, and the relay replaces whatever it held
// with it. A sign-in publishes again the keys of the last week that no
// message used yet, and mints only what the bundle lacks, so reconnects do
// not grow the pool. A key published more than once may have been handed to
// one sender from each bundle, so its first use does not end it: it opens
// every message sealed to it until it expires. A key published once goes at
// its first use. Mail sealed to any bundle may wait at the relay for its
// 30-day mailbox retention, so a key is kept 30 days past the last time the
// relay could hand it out: the next bundle's publication, or now while it is
// in the latest one. `one_time_cap` only bounds the pool should something
// mint without end; past it the oldest ids of earlier bundles go first.
//
// A key published once and taken by an opener stays in the file until the
// message it opened is stored (`retire_one_time`), or goes back to the pool
// when the message did not open or could not be stored
// (`give_back_one_time`), so a crash or a failed store never loses the key
// of a message the relay still holds.
//
// Nothing is published before it is on disk: a bundle carries only one-time
// keys the pool file holds with their publication, and no bundle is made
// while the signed prekey in use is not the one in "signed-prekey.dat" (the
// relay then keeps handing out the last bundle, whose keys this vault still
// holds). A key the relay gave a sender but a restart lost would leave that
// message unreadable.
//
// Like the device identity, the files are written with mode 0600, and a
// signed-prekey.dat that exists but cannot be read stops loading with an
// error instead of being replaced by a new key. A file of the wrong length
// or one without a key is replaced (with a warning).
//
// Thread-safe: the signed prekeys sit behind reader-writer locks held only
// for copies and the rotation step; the one-time pool is a sharded map, so
// openers can take prekeys while a bundle is minted, and one mutex orders
// every change that reaches the pool's files. Lock order: current, then
// previous. Not copyable or movable; hold it by pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"

namespace tosk_daemon::prekeys {

namespace fs = std::filesystem;
using tosk_protocol::PeerKey;
using tosk_protocol::PrekeyBundle;
using tosk_protocol::crypto::Ed25519SigningKey;
using tosk_protocol::crypto::Secret;

inline constexpr std::uint64_t rotation_window_secs = 604800;  // 7 days
inline constexpr std::size_t one_time_per_bundle = 100;
// Far above what a month of sign-ins keeps (about one bundle a week plus
// the keys mail used); the file is then 4.8 MB.
inline constexpr std::size_t one_time_cap = 50000;
inline constexpr std::size_t record_len = 72;
inline constexpr std::string_view one_time_file_name = "one-time-prekeys.dat";
inline constexpr std::string_view one_time_magic = "toskotk2";
inline constexpr std::string_view one_time_magic_v1 = "toskotk1";
inline constexpr std::size_t one_time_header_len = 16;     // magic, next id
inline constexpr std::size_t one_time_entry_len = 96;      // id, minted, published, flags, public, secret
inline constexpr std::size_t one_time_entry_len_v1 = 48;   // id, minted, secret
inline constexpr std::string_view used_file_name = "one-time-prekeys-used.dat";
inline constexpr std::string_view used_magic = "toskotu1";
// A used key whose id carries this bit stays (it was published again).
inline constexpr std::uint64_t used_stays_bit = std::uint64_t{1} << 63;
// Past this many entries the used file is folded into the pool file.
inline constexpr std::size_t used_fold_at = 4096;
inline constexpr std::uint64_t one_time_retention_secs = 30 * 86400;
// A key unused this long after its minting is published no more.
inline constexpr std::uint64_t one_time_republish_secs = rotation_window_secs;

struct SignedPrekey {
  Secret<32> secret;         // wiped when dropped
  std::uint64_t created = 0;  // Unix seconds
};

// What "signed-prekey.dat" holds.
struct SignedPrekeyRecord {
  Secret<32> current;
  std::uint64_t created = 0;
  std::optional<Secret<32>> previous;  // none when stored as zeros
};

// Due when `created` is 0, in the future, or at least one window old.
bool rotation_due(std::uint64_t created, std::uint64_t now);

// The stored record, or none (logged at WARN) when the bytes are not 72 long
// or the current secret is all zero.
std::optional<SignedPrekeyRecord> read_record(tosk_protocol::ByteView bytes);

// The 72 bytes of a record.
Secret<record_len> encode_record(const Secret<32>& current, std::uint64_t created,
                                 const Secret<32>* previous);

// One stored one-time prekey.
struct OneTimeRecord {
  std::uint64_t id = 0;
  std::uint64_t minted = 0;     // Unix seconds
  std::uint64_t published = 0;  // Unix seconds, when it was last in a bundle
  bool published_again = false;  // in more than one bundle
  bool spent = false;            // a message used it; published no more
  bool current = false;          // in the latest bundle
  PeerKey public_key;
  Secret<32> secret;
};

// What the pool's files hold: every key not gone, with what was appended
// since the last rewrite applied.
struct OneTimePool {
  std::uint64_t next_id = 0;
  std::vector<OneTimeRecord> keys;
  bool older_layout = false;  // read from a "toskotk1" file
  std::size_t used_entries = 0;  // whole entries of the used file
  bool used_torn = false;        // the used file ends in part of an entry
};

// The entries of "one-time-prekeys.dat" in either layout, or none when the
// bytes are not a magic followed by whole entries. The older layout holds no
// public keys; they are derived.
std::optional<OneTimePool> read_one_time_file(tosk_protocol::ByteView bytes);

// The pool that "one-time-prekeys.dat" and "one-time-prekeys-used.dat" in
// `dir` hold (an empty pool when there is no pool file), or an error when
// the pool file cannot be read or parsed. A used file that cannot be read
// or parsed is passed over (logged), as is its torn last entry.
tosk_protocol::Result<OneTimePool> read_one_time_pool(const fs::path& dir);

// Unix seconds now; 0 before 1970.
std::uint64_t now_unix_secs();

// What the pool's bounds look at in one one-time key.
struct OneTimeAge {
  std::uint64_t id = 0;
  std::uint64_t published = 0;  // Unix seconds
  bool current = false;         // in the latest bundle: the relay may hand it out now
};
// The keys the pool lets go at `now`, as indexes into `keys`: every key not
// in the latest bundle whose publication ended more than
// `one_time_retention_secs` before `now` (one published later than `now`
// stays), then, of the rest, past `cap`: the lowest ids of earlier bundles
// first, then the lowest ids of the latest one.
std::vector<std::size_t> one_time_over_bounds(std::span<const OneTimeAge> keys, std::uint64_t now,
                                              std::size_t cap = one_time_cap);

class PrekeyVault {
 public:
  // Loads "signed-prekey.dat" at `path`, rotating when due, or makes a new
  // signed prekey when the file is missing, of the wrong length or keyless;
  // then writes the file back (a failed write is logged and the vault goes
  // on in memory). Error only when the file exists but cannot be read.
  // `env` decides the home folder that the writer creates when missing.
  // The one-time pool comes from "one-time-prekeys.dat" in the same folder;
  // a file that cannot be read or parsed starts an empty pool (logged), and
  // new ids continue above the largest stored one.
  static tosk_protocol::Result<std::unique_ptr<PrekeyVault>> load_or_create_at(
      const fs::path& path, std::uint64_t now = now_unix_secs(),
      const tosk_config::Env& env = tosk_config::Env::process());

  // A vault that persists nothing, with a fresh signed prekey; it has no
  // file to keep its keys in step with, so its bundles are published (tests
  // and benchmarks).
  static std::unique_ptr<PrekeyVault> in_memory(std::uint64_t now = now_unix_secs());
  // A fresh signed prekey held in memory only, beside a signed-prekey.dat
  // that could not be read: it opens what is sealed to it but is never
  // published.
  static std::unique_ptr<PrekeyVault> unsaved(std::uint64_t now = now_unix_secs());

  PrekeyVault(std::optional<fs::path> path, SignedPrekey current, std::optional<Secret<32>> previous,
              tosk_config::Env env);
  PrekeyVault(const PrekeyVault&) = delete;
  PrekeyVault& operator=(const PrekeyVault&) = delete;

  // Rotates the signed prekey when due (and persists), then returns a bundle
  // of the device key, the signed prekey with its signature by `sign_key`,
  // the signing key and 100 one-time prekeys: those of the last
  // `one_time_republish_secs` that no message used, newest first, and fresh
  // ones for the rest. The pool then lets go what `one_time_over_bounds`
  // names at `now`, and the pool file is written before this returns (the
  // relay may hand the keys out at once). When the pool file cannot be
  // written the fresh keys are dropped and the bundle carries none. Error
  // "io" (nothing to publish) while the signed prekey in use is not on
  // disk: writing it is tried again first.
  tosk_protocol::Result<PrekeyBundle> mint_bundle(const PeerKey& device_key, const Ed25519SigningKey& sign_key,
                                                  std::uint64_t now = now_unix_secs());

  // The current signed prekey secret, then the previous one if any.
  std::vector<Secret<32>> signed_secrets() const;

  // The secret of one-time prekey `public_key`; none when unknown or taken.
  // A key published once is taken out of the pool until it is retired or
  // given back, and stays in the pool file meanwhile; a key published again
  // stays in the pool for whoever else was handed it.
  std::optional<Secret<32>> take_one_time(const PeerKey& public_key);
  // The message a taken key opened is stored: a key published once leaves
  // the pool and its file; one published again is published no more.
  void retire_one_time(const PeerKey& public_key);
  // The message did not open or was not stored: the key returns to the pool.
  void give_back_one_time(const PeerKey& public_key);

  // Writes the pool (taken keys not yet retired included) when the vault
  // has a path; a failure logs "could not persist one-time-prekeys.dat: {}"
  // and is returned.
  tosk_protocol::Status persist_one_time() const;

  // Writes the 72-byte record when the vault has a path; a failure logs
  // "could not persist signed-prekey.dat: {}" and is returned. Success marks
  // the signed prekeys in use as saved.
  tosk_protocol::Status persist();

  // Lets go of the one-time keys `one_time_over_bounds` names at `now`.
  void evict_oldest(std::uint64_t now = now_unix_secs());

  // Keys that open a message now (taken ones are not counted).
  std::size_t one_time_count() const;
  bool holds_one_time(const PeerKey& public_key) const;
  PeerKey signed_public() const;
  std::uint64_t signed_created() const;

 private:
  // Under the write lock of `current_`.
  bool rotate_signed_if_due_locked(std::uint64_t now);

  struct KeyHash {
    std::size_t operator()(const PeerKey& k) const noexcept;
  };
  struct OneTime {
    std::uint64_t id = 0;
    std::shared_ptr<const Secret<32>> secret;
    std::uint64_t minted = 0;
    std::uint64_t published = 0;
    bool published_again = false;
    bool spent = false;
    bool current = false;
    bool taken = false;  // by an opener: out of the pool, still in the file
  };

  // Fills the pool from the files beside `path_` (none: empty, silently),
  // leaving out what `one_time_over_bounds` names at `now`.
  void load_one_time(std::uint64_t now);
  // The keys `one_time_over_bounds` names at `now` leave the map; returned.
  std::vector<std::pair<PeerKey, OneTime>> evict_locked(std::uint64_t now);
  // Under `one_time_file_mu_`: the pool file from the map, then an empty
  // used file.
  tosk_protocol::Status persist_one_time_locked() const;
  // Under `one_time_file_mu_`: one entry appended to the used file (the pool
  // file is written instead once the used file is long).
  void note_used_locked(std::uint64_t entry);

  std::optional<fs::path> path_;
  std::optional<fs::path> one_time_path_;  // set with path_
  std::optional<fs::path> used_path_;      // set with path_
  tosk_config::Env env_;
  rt::ShardedMap<PeerKey, OneTime, KeyHash> one_time_;
  // Orders every change that reaches the pool's files with their writes, so
  // the files always hold every change made before them.
  mutable std::mutex one_time_file_mu_;
  mutable std::size_t used_entries_ = 0;  // guarded by one_time_file_mu_
  mutable std::shared_mutex current_mu_;
  SignedPrekey current_;  // guarded by current_mu_
  mutable std::shared_mutex previous_mu_;
  std::optional<Secret<32>> previous_;  // guarded by previous_mu_
  std::atomic<std::uint64_t> next_one_time_id_{0};
  // The signed prekeys in use are those in the file (or there is no file to
  // keep: `in_memory`).
  std::atomic<bool> signed_saved_{false};
};

}  // namespace tosk_daemon::prekeys
