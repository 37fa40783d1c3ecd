#include "tosk_daemon/relay/prekey_vault.h"

#include <algorithm>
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

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void write_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Secret<32> secret_at(const std::uint8_t* p) { return Secret<32>(std::span<const std::uint8_t, 32>(p, 32)); }

PeerKey public_of(const Secret<32>& secret) {
  return crypto::X25519Secret::from_bytes(secret.clone()).public_key();
}

}  // namespace

bool rotation_due(std::uint64_t created, std::uint64_t now) {
  return created == 0 || created > now || now - created >= rotation_window_secs;
}

std::uint64_t now_unix_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::vector<std::size_t> one_time_over_bounds(std::span<const OneTimeAge> keys, std::uint64_t now,
                                              std::size_t cap) {
  std::vector<std::size_t> out;
  std::vector<std::size_t> young;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t minted = keys[i].minted;
    (minted < now && now - minted > one_time_retention_secs ? out : young).push_back(i);
  }
  if (young.size() > cap) {
    const auto past = young.begin() + static_cast<std::ptrdiff_t>(young.size() - cap);
    std::nth_element(young.begin(), past, young.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a].id < keys[b].id; });
    out.insert(out.end(), young.begin(), past);
  }
  return out;
}

std::optional<std::vector<OneTimeRecord>> read_one_time_file(ByteView bytes) {
  const std::size_t head = one_time_magic.size();
  if (bytes.size() < head || (bytes.size() - head) % one_time_entry_len != 0) return std::nullopt;
  if (!std::equal(one_time_magic.begin(), one_time_magic.end(), bytes.begin())) return std::nullopt;
  std::vector<OneTimeRecord> out;
  for (std::size_t at = head; at < bytes.size(); at += one_time_entry_len) {
    out.push_back(OneTimeRecord{read_u64_le(bytes.data() + at), read_u64_le(bytes.data() + at + 8),
                                secret_at(bytes.data() + at + 16)});
  }
  return out;
}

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

Secret<record_len> encode_record(const Secret<32>& current, std::uint64_t created,
                                 const Secret<32>* previous) {
  Secret<record_len> out;
  std::memcpy(out.data(), current.data(), 32);
  write_u64_le(out.data() + 32, created);
  if (previous) std::memcpy(out.data() + 40, previous->data(), 32);
  return out;
}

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
    crypto::secret_detail::wipe(bytes->data(), bytes->size());
  }

  SignedPrekey current;
  std::optional<Secret<32>> previous;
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
  if (!vault->persist() && unchanged) vault->signed_saved_.store(true);
  vault->load_one_time(*vault->one_time_path_, now);
  return vault;
}

std::unique_ptr<PrekeyVault> PrekeyVault::in_memory(std::uint64_t now) {
  auto vault = std::make_unique<PrekeyVault>(std::nullopt, SignedPrekey{crypto::random_secret<32>(), now},
                                             std::nullopt, tosk_config::Env::process());
  vault->signed_saved_.store(true);
  return vault;
}

std::unique_ptr<PrekeyVault> PrekeyVault::unsaved(std::uint64_t now) {
  return std::make_unique<PrekeyVault>(std::nullopt, SignedPrekey{crypto::random_secret<32>(), now},
                                       std::nullopt, tosk_config::Env::process());
}

PrekeyVault::PrekeyVault(std::optional<fs::path> path, SignedPrekey current,
                         std::optional<Secret<32>> previous, tosk_config::Env env)
    : path_(std::move(path)), env_(std::move(env)), current_(std::move(current)), previous_(std::move(previous)) {
  if (path_) one_time_path_ = path_->parent_path() / one_time_file_name;
}

std::size_t PrekeyVault::KeyHash::operator()(const PeerKey& k) const noexcept {
  // Public keys are uniformly random: their first bytes hash well enough.
  std::size_t h = 0;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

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

tosk_protocol::Result<PrekeyBundle> PrekeyVault::mint_bundle(const PeerKey& device_key,
                                                             const Ed25519SigningKey& sign_key, std::uint64_t now) {
  bool rotated = false;
  {
    std::unique_lock lock(current_mu_);
    rotated = rotate_signed_if_due_locked(now);
  }
  if (rotated) signed_saved_.store(false);
  if (!signed_saved_.load() && path_) (void)persist();
  if (!signed_saved_.load()) {
    return std::unexpected(
        tosk_protocol::Error("io", "the signed prekey in use is not on disk").context("make a prekey bundle"));
  }

  PrekeyBundle bundle;
  bundle.device_key = device_key;
  bundle.signed_prekey = signed_public();
  bundle.signed_prekey_sig = tosk_protocol::prekey::sign_signed_prekey(device_key, bundle.signed_prekey, sign_key);
  bundle.sign_key = sign_key.public_key().bytes;
  bundle.one_time.reserve(one_time_per_bundle);
  for (std::size_t i = 0; i < one_time_per_bundle; ++i) {
    auto secret = crypto::X25519Secret::generate();
    const PeerKey pub = secret.public_key();
    const std::uint64_t id = next_one_time_id_.fetch_add(1, std::memory_order_relaxed);
    one_time_.insert(pub, OneTime{id, std::make_shared<const Secret<32>>(secret.bytes().clone()), now});
    bundle.one_time.push_back(pub);
  }
  auto evicted = evict_oldest_taking(now);
  if (!persist_one_time()) {
    // Unsaved keys are never handed out; the pool goes back to what the
    // file holds, and the signed prekey alone still opens new messages.
    for (const auto& pub : bundle.one_time) one_time_.erase(pub);
    for (auto& [pub, e] : evicted) one_time_.insert(pub, std::move(e));
    bundle.one_time.clear();
    log::warn("publishing no one-time prekeys: the pool file cannot be written");
  }
  return bundle;
}

void PrekeyVault::load_one_time(const fs::path& path, std::uint64_t now) {
  // The pool's file holds at most `one_time_cap` entries of 48 bytes, and
  // the taken keys not yet retired beside them.
  constexpr std::uint64_t one_time_file_limit = 8u << 20;
  static_assert(one_time_file_limit > one_time_magic.size() + 2 * one_time_cap * one_time_entry_len);
  auto read = storage::read_file_checked(path, one_time_file_limit);
  if (!read) {
    // Starting empty only costs the messages sealed to the lost keys; the
    // next bundle replaces the keys the relay hands out.
    log::warn("one-time-prekeys.dat is unreadable; starting with an empty one-time pool",
              {{"error", read.error().message()}});
    return;
  }
  if (!*read) return;
  auto& bytes = **read;
  auto entries = read_one_time_file(bytes);
  crypto::secret_detail::wipe(bytes.data(), bytes.size());
  if (!entries) {
    log::warn("one-time-prekeys.dat is corrupt; starting with an empty one-time pool", {{"len", bytes.size()}});
    return;
  }
  std::uint64_t next = 0;
  std::vector<OneTimeAge> ages;
  ages.reserve(entries->size());
  for (const auto& e : *entries) {
    next = std::max(next, e.id + 1);
    ages.push_back(OneTimeAge{e.id, e.minted});
  }
  std::vector<bool> dropped(entries->size(), false);
  for (const std::size_t i : one_time_over_bounds(ages, now)) dropped[i] = true;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (dropped[i]) continue;
    auto& e = (*entries)[i];
    const PeerKey pub = public_of(e.secret);
    one_time_.insert(pub, OneTime{e.id, std::make_shared<const Secret<32>>(std::move(e.secret)), e.minted});
  }
  next_one_time_id_.store(next, std::memory_order_relaxed);
}

tosk_protocol::Status PrekeyVault::persist_one_time() const {
  if (!one_time_path_) return {};
  std::lock_guard lock(one_time_file_mu_);
  auto entries = one_time_.snapshot();
  for (auto& e : taken_.snapshot()) entries.push_back(std::move(e));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
  tosk_protocol::Bytes out(one_time_magic.begin(), one_time_magic.end());
  out.resize(one_time_magic.size() + entries.size() * one_time_entry_len);
  std::uint8_t* at = out.data() + one_time_magic.size();
  for (const auto& [pub, e] : entries) {
    write_u64_le(at, e.id);
    write_u64_le(at + 8, e.minted);
    std::memcpy(at + 16, e.secret->data(), 32);
    at += one_time_entry_len;
  }
  auto ok = storage::write_file(*one_time_path_, ByteView(out), env_);
  crypto::secret_detail::wipe(out.data(), out.size());
  if (!ok) {
    log::warn(fmt::format("could not persist one-time-prekeys.dat: {}", ok.error().chain().back()),
              {{"path", one_time_path_->string()}});
  }
  return ok;
}

void PrekeyVault::retire_one_time(const PeerKey& public_key) {
  if (taken_.erase(public_key)) (void)persist_one_time();
}

void PrekeyVault::give_back_one_time(const PeerKey& public_key) {
  if (auto e = taken_.erase(public_key)) one_time_.insert(public_key, std::move(*e));
}

void PrekeyVault::evict_oldest(std::uint64_t now) {
  if (!evict_oldest_taking(now).empty()) (void)persist_one_time();
}

std::vector<std::pair<PeerKey, PrekeyVault::OneTime>> PrekeyVault::evict_oldest_taking(std::uint64_t now) {
  std::vector<std::pair<PeerKey, OneTime>> dropped;
  const auto all = one_time_.snapshot();
  std::vector<OneTimeAge> ages;
  ages.reserve(all.size());
  for (const auto& [pub, e] : all) ages.push_back(OneTimeAge{e.id, e.minted});
  // A key taken meanwhile is an opener's now: erase finds nothing.
  for (const std::size_t i : one_time_over_bounds(ages, now)) {
    if (auto e = one_time_.erase(all[i].first)) dropped.emplace_back(all[i].first, std::move(*e));
  }
  return dropped;
}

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
  auto entry = one_time_.erase(public_key);
  if (!entry) return std::nullopt;
  auto secret = entry->secret->clone();
  taken_.insert(public_key, std::move(*entry));
  return secret;
}

PeerKey PrekeyVault::signed_public() const {
  std::shared_lock lock(current_mu_);
  return public_of(current_.secret);
}

std::uint64_t PrekeyVault::signed_created() const {
  std::shared_lock lock(current_mu_);
  return current_.created;
}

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
    log::warn(fmt::format("could not persist signed-prekey.dat: {}", ok.error().chain().back()),
              {{"path", path_->string()}});
    return ok;
  }
  // A rotation racing this write leaves the flag to the next mint's check.
  signed_saved_.store(true);
  return ok;
}

}  // namespace tosk_daemon::prekeys
