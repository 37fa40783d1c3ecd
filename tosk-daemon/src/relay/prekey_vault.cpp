/*
 * Keeps this device's signed prekey, the one before it and a pool of one-time prekeys, and
 * persists the signed pair as a fixed-size record. The record holds the current secret at bytes
 * 0–31, the creation time as little-endian u64 at 32–39 and the previous secret at 40–71.
 * `load_or_create_at` restores or creates the key, rotating it when its window has passed.
 * `mint_bundle` rotates again if due and refuses to publish while `signed_saved_` says the current
 * key is not on disk. `current_mu_` guards the current key and `previous_mu_` the previous one.
 * Code that needs both takes `current_mu_` first.
 */
#include "tosk_daemon/relay/prekey_vault.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/prekey.h"

namespace tosk_daemon::prekeys {

namespace crypto = tosk_protocol::crypto;
namespace log = tosk_protocol::log;
namespace storage = tosk_config::storage;
using tosk_protocol::ByteView;

namespace {

Secret<32> secret_at(const std::uint8_t* p) { return Secret<32>(std::span<const std::uint8_t, 32>(p, 32)); }

PeerKey public_of(const Secret<32>& secret) {
  return crypto::X25519Secret::from_bytes(secret.clone()).public_key();
}

}  // namespace

// A creation time of zero, or one later than now, is treated as due. For example, with created
// 100, rotation falls due at now equal to 100 plus the window.
bool rotation_due(std::uint64_t created, std::uint64_t now) {
  return created == 0 || created > now || now - created >= rotation_window_secs;
}

// A clock before the epoch yields 0, which `rotation_due` treats as due.
std::uint64_t now_unix_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Returns nullopt for a wrong length or a zeroed current slot, which leads the caller to generate
// a new key. A zeroed previous slot is read as no previous key.
std::optional<SignedPrekeyRecord> read_record(ByteView bytes) {
  if (bytes.size() != record_len) {
    log::warn("signed-prekey.dat is corrupt (wrong length); regenerating", {{"len", bytes.size()}});
    return std::nullopt;
  }
  if (crypto::is_zero(bytes.subspan(0, 32))) {
    log::warn("signed-prekey.dat holds no key; regenerating");
    return std::nullopt;
  }
  SignedPrekeyRecord rec;
  rec.current = secret_at(bytes.data());
  rec.created = read_u64_le(bytes.data() + 32);
  if (!crypto::is_zero(bytes.subspan(40, 32))) rec.previous = secret_at(bytes.data() + 40);
  return rec;
}

// The previous slot is written only when `previous` is given.
Secret<record_len> encode_record(const Secret<32>& current, std::uint64_t created,
                                 const Secret<32>* previous) {
  Secret<record_len> out;
  std::memcpy(out.data(), current.data(), 32);
  write_u64_le(out.data() + 32, created);
  if (previous) std::memcpy(out.data() + 40, previous->data(), 32);
  return out;
}

// A read error is returned with context and never replaced by a fresh key. An empty result from
// the checked read means the file is absent.
tosk_protocol::Result<std::unique_ptr<PrekeyVault>> PrekeyVault::load_or_create_at(
    const fs::path& path, std::uint64_t now, const tosk_config::Env& env) {
  // Only a missing file means "no key yet": replacing a key we merely failed
  // to read would orphan every envelope sealed to it.
  // A record is 72 bytes; more is not ours, and is refused before it is read.
  constexpr std::uint64_t signed_prekey_file_limit = 4096;
  auto read = storage::read_file_checked(path, signed_prekey_file_limit);
  if (!read) {
    // A named phrase: g++ 12 misreads a moved temporary here (-Warray-bounds).
    static const std::string phrase = "load signed-prekey.dat";
    return std::unexpected(std::move(read.error()).context(phrase));
  }

  std::optional<SignedPrekeyRecord> rec;
  if (auto& bytes = *read) {
    rec = read_record(*bytes);
    // The raw record holds secrets, so it is wiped once parsed.
    crypto::secret_detail::wipe(bytes->data(), bytes->size());
  }

  SignedPrekey current;
  std::optional<Secret<32>> previous;
  // There are three cases: no usable record gives a new key, an aged record rotates with the old
  // current kept as previous, and a fresh record is reused as is.
  if (!rec) {
    current = SignedPrekey{crypto::random_secret<32>(), now};
  } else if (rotation_due(rec->created, now)) {
    log::info("signed prekey aged out; rotating", {{"created", rec->created}});
    current = SignedPrekey{crypto::random_secret<32>(), now};
    previous = std::move(rec->current);
  } else {
    current = SignedPrekey{std::move(rec->current), rec->created};
    previous = std::move(rec->previous);
  }

  // A record read back unchanged is on disk even when rewriting it fails.
  const bool unchanged = rec && !rotation_due(rec->created, now);
  auto vault = std::make_unique<PrekeyVault>(path, std::move(current), std::move(previous), env);
  // After a new or rotated key fails to persist, `signed_saved_` is not set here, so `mint_bundle`
  // retries the write and refuses bundles until it succeeds.
  if (!vault->persist() && unchanged) vault->signed_saved_.store(true);
  // The one-time pool lives in a sibling file in the same directory.
  vault->one_time_.load(path.parent_path() / one_time_file_name, env, now);
  return vault;
}

// With no path, `persist` is a no-op, so the key is marked saved here to let `mint_bundle` issue
// bundles.
std::unique_ptr<PrekeyVault> PrekeyVault::in_memory(std::uint64_t now) {
  auto vault = std::make_unique<PrekeyVault>(std::nullopt, SignedPrekey{crypto::random_secret<32>(), now},
                                             std::nullopt, tosk_config::Env::process());
  vault->signed_saved_.store(true);
  return vault;
}

// Unlike `in_memory`, this does not mark the signed key as saved.
std::unique_ptr<PrekeyVault> PrekeyVault::unsaved(std::uint64_t now) {
  return std::make_unique<PrekeyVault>(std::nullopt, SignedPrekey{crypto::random_secret<32>(), now},
                                       std::nullopt, tosk_config::Env::process());
}

PrekeyVault::PrekeyVault(std::optional<fs::path> path, SignedPrekey current,
                         std::optional<Secret<32>> previous, tosk_config::Env env)
    : path_(std::move(path)), env_(std::move(env)), current_(std::move(current)), previous_(std::move(previous)) {}

// The caller must hold `current_mu_` exclusively. `previous_mu_` is taken inside it, and the prior
// previous key is dropped.
bool PrekeyVault::rotate_signed_if_due_locked(std::uint64_t now) {
  if (!rotation_due(current_.created, now)) return false;
  SignedPrekey fresh{crypto::random_secret<32>(), now};
  Secret<32> old = std::move(current_.secret);
  current_ = std::move(fresh);
  {
    std::unique_lock lock(previous_mu_);
    previous_ = std::move(old);
  }
  log::info("rotated signed prekey; previous retained for one window");
  return true;
}

// Rotates if due, makes sure the signed key is on disk, signs its public half with `sign_key`,
// then mints a fresh set of one-time keys for the pool.
tosk_protocol::Result<PrekeyBundle> PrekeyVault::mint_bundle(const PeerKey& device_key,
                                                             const Ed25519SigningKey& sign_key, std::uint64_t now) {
  bool rotated = false;
  {
    std::unique_lock lock(current_mu_);
    rotated = rotate_signed_if_due_locked(now);
  }
  // The saved flag is cleared outside the lock, before the persist retry below.
  if (rotated) signed_saved_.store(false);
  // With no path, nothing is written, and the check that follows depends only on the flag.
  if (!signed_saved_.load() && path_) (void)persist();
  if (!signed_saved_.load()) {
    return std::unexpected(
        tosk_protocol::Error("io", "the signed prekey in use is not on disk").context("make a prekey bundle"));
  }

  PrekeyBundle bundle;
  bundle.device_key = device_key;
  bundle.signed_prekey = signed_public();
  // The signature binds the signed prekey to `device_key`.
  bundle.signed_prekey_sig = tosk_protocol::prekey::sign_signed_prekey(device_key, bundle.signed_prekey, sign_key);
  bundle.sign_key = sign_key.public_key().bytes;
  std::vector<OneTimeStore::Minted> keys;
  keys.reserve(one_time_per_bundle);
  for (std::size_t i = 0; i < one_time_per_bundle; ++i) {
    auto secret = crypto::X25519Secret::generate();
    keys.push_back(OneTimeStore::Minted{secret.public_key(), secret.bytes().clone()});
  }
  std::vector<PeerKey> publics;
  publics.reserve(keys.size());
  for (const auto& k : keys) publics.push_back(k.public_key);
  // The minted secrets move into the pool. The public halves are kept aside to publish only if the
  // pool was stored.
  if (one_time_.add_bundle(std::move(keys), now)) {
    bundle.one_time = std::move(publics);
  } else {
    // Unsaved keys are never handed out; the signed prekey alone still
    // opens new messages.
    log::warn("publishing no one-time prekeys: the pool file cannot be written");
  }
  return bundle;
}

void PrekeyVault::retire_one_time(const PeerKey& public_key) { one_time_.retire(public_key); }

void PrekeyVault::give_back_one_time(const PeerKey& public_key) { one_time_.give_back(public_key); }

void PrekeyVault::evict_oldest(std::uint64_t now) { one_time_.evict(now); }

// Returns clones, current first and then the previous one when retained, each read under its own
// lock.
std::vector<Secret<32>> PrekeyVault::signed_secrets() const {
  std::vector<Secret<32>> out;
  {
    std::shared_lock lock(current_mu_);
    out.push_back(current_.secret.clone());
  }
  std::shared_lock lock(previous_mu_);
  if (previous_) out.push_back(previous_->clone());
  return out;
}

std::optional<Secret<32>> PrekeyVault::take_one_time(const PeerKey& public_key) {
  return one_time_.take(public_key);
}

std::size_t PrekeyVault::one_time_count() const { return one_time_.count(); }

bool PrekeyVault::holds_one_time(const PeerKey& public_key) const { return one_time_.holds(public_key); }

std::size_t PrekeyVault::one_time_bundles() const { return one_time_.bundle_count(); }

PeerKey PrekeyVault::signed_public() const {
  std::shared_lock lock(current_mu_);
  return public_of(current_.secret);
}

std::uint64_t PrekeyVault::signed_created() const {
  std::shared_lock lock(current_mu_);
  return current_.created;
}

// Success without a path. The record is encoded under both shared locks, so current and previous
// are a consistent pair.
tosk_protocol::Status PrekeyVault::persist() {
  if (!path_) return {};
  std::optional<Secret<record_len>> record;
  {
    std::shared_lock cur(current_mu_);
    std::shared_lock prev(previous_mu_);
    record = encode_record(current_.secret, current_.created, previous_ ? &*previous_ : nullptr);
  }
  auto ok = storage::write_file(*path_, ByteView(record->view()), env_);
  if (!ok) {
    // Only the last link of the error chain is logged, together with the path.
    log::warn(fmt::format("could not persist signed-prekey.dat: {}", ok.error().chain().back()),
              {{"path", path_->string()}});
    return ok;
  }
  // A rotation racing this write leaves the flag to the next mint's check.
  signed_saved_.store(true);
  return ok;
}

}  // namespace tosk_daemon::prekeys
