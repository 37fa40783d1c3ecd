// The receiving half of the forward-secret layer: the signed prekey (an
// X25519 key signed by the device's Ed25519 key), the one of the previous
// rotation window, and a pool of one-time prekeys. The signed prekey
// survives restarts in "signed-prekey.dat" (72 bytes: current secret,
// creation time as u64 little-endian Unix seconds, previous secret or zeros).
//
// The one-time prekeys live in a `OneTimeStore` (one_time_store.h), kept in
// "one-time-prekeys.dat" beside it so that mail mailboxed across a restart
// still opens. Every sign-in publishes a bundle of freshly minted keys, and
// the relay replaces whatever it held with it: no key is offered twice, and
// each opens one message. A key taken by an opener stays on disk until the
// message it opened is kept (`retire_one_time`), or goes back to the pool
// when the message did not open or could not be kept
// (`give_back_one_time`), so a crash or a failed store never loses the key
// of a message the relay still holds.
//
// Nothing is published before it is on disk: a bundle carries only one-time
// keys the pool file holds, and no bundle is made while the signed prekey
// in use is not the one in "signed-prekey.dat" (the relay then keeps
// handing out the last bundle, whose keys this vault still holds). A key
// the relay gave a sender but a restart lost would leave that message
// unreadable.
//
// Like the device identity, the files are written with mode 0600, and a
// signed-prekey.dat that exists but cannot be read stops loading with an
// error instead of being replaced by a new key. A file of the wrong length
// or one without a key is replaced (with a warning).
//
// Thread-safe: the signed prekeys sit behind reader-writer locks held only
// for copies and the rotation step; openers take one-time prekeys while a
// bundle is minted and written (a sign-in does that on the blocking pool).
// Lock order: current, then previous. Not copyable or movable; hold it by
// pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/relay/one_time_store.h"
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
inline constexpr std::size_t record_len = 72;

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

// Unix seconds now; 0 before 1970.
std::uint64_t now_unix_secs();

class PrekeyVault {
 public:
  // Loads "signed-prekey.dat" at `path`, rotating when due, or makes a new
  // signed prekey when the file is missing, of the wrong length or keyless;
  // then writes the file back (a failed write is logged and the vault goes
  // on in memory). Error only when the file exists but cannot be read.
  // `env` decides the home folder that the writer creates when missing.
  // The one-time pool comes from "one-time-prekeys.dat" in the same folder
  // (`OneTimeStore::load`).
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
  // the signing key and 100 freshly minted one-time prekeys, written to the
  // pool file before this returns (the relay may hand them out at once);
  // the pool then lets go what its bounds name at `now`. When the pool file
  // cannot be written the keys are dropped and the bundle carries none.
  // Error "io" (nothing to publish) while the signed prekey in use is not
  // on disk: writing it is tried again first. Blocks on file writes and a
  // sync: not for an I/O thread.
  tosk_protocol::Result<PrekeyBundle> mint_bundle(const PeerKey& device_key, const Ed25519SigningKey& sign_key,
                                                  std::uint64_t now = now_unix_secs());

  // The current signed prekey secret, then the previous one if any.
  std::vector<Secret<32>> signed_secrets() const;

  // The secret of one-time prekey `public_key`, taken out of the pool; none
  // when unknown or taken. It stays in the pool file until it is retired or
  // given back.
  std::optional<Secret<32>> take_one_time(const PeerKey& public_key);
  // The message a taken key opened is kept: the key leaves the pool, and its
  // secret the pool file (a small write in place).
  void retire_one_time(const PeerKey& public_key);
  // The message did not open or was not kept: the key returns to the pool.
  void give_back_one_time(const PeerKey& public_key);

  // Writes the 72-byte record when the vault has a path; a failure logs
  // "could not persist signed-prekey.dat: {}" and is returned. Success marks
  // the signed prekeys in use as saved.
  tosk_protocol::Status persist();

  // Lets go of the one-time keys the pool's bounds name at `now`.
  void evict_oldest(std::uint64_t now = now_unix_secs());

  // Keys that open a message now (taken ones are not counted).
  std::size_t one_time_count() const;
  bool holds_one_time(const PeerKey& public_key) const;
  // Bundles whose keys the pool keeps (some maybe all used).
  std::size_t one_time_bundles() const;
  PeerKey signed_public() const;
  std::uint64_t signed_created() const;

 private:
  // Under the write lock of `current_`.
  bool rotate_signed_if_due_locked(std::uint64_t now);

  std::optional<fs::path> path_;
  tosk_config::Env env_;
  OneTimeStore one_time_;
  mutable std::shared_mutex current_mu_;
  SignedPrekey current_;  // guarded by current_mu_
  mutable std::shared_mutex previous_mu_;
  std::optional<Secret<32>> previous_;  // guarded by previous_mu_
  // The signed prekeys in use are those in the file (or there is no file to
  // keep: `in_memory`).
  std::atomic<bool> signed_saved_{false};
};

}  // namespace tosk_daemon::prekeys
