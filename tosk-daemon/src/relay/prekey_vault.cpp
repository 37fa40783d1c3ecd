#include "tosk_daemon/relay/prekey_vault.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
    const auto& k = keys[i];
    const bool aged = !k.current && k.published < now && now - k.published > one_time_retention_secs;
    (aged ? out : young).push_back(i);
  }
  if (young.size() > cap) {
    const auto past = young.begin() + static_cast<std::ptrdiff_t>(young.size() - cap);
    std::nth_element(young.begin(), past, young.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(keys[a].current, keys[a].id) < std::pair(keys[b].current, keys[b].id);
    });
    out.insert(out.end(), young.begin(), past);
  }
  return out;
}

namespace {

constexpr std::uint64_t flag_published_again = 1;
constexpr std::uint64_t flag_spent = 2;
constexpr std::uint64_t flag_current = 4;

std::optional<OneTimePool> read_v1(ByteView bytes) {
  const std::size_t head = one_time_magic_v1.size();
  if ((bytes.size() - head) % one_time_entry_len_v1 != 0) return std::nullopt;
  OneTimePool pool;
  pool.older_layout = true;
  for (std::size_t at = head; at < bytes.size(); at += one_time_entry_len_v1) {
    OneTimeRecord r;
    r.id = read_u64_le(bytes.data() + at);
    r.minted = r.published = read_u64_le(bytes.data() + at + 8);
    r.secret = secret_at(bytes.data() + at + 16);
    r.public_key = public_of(r.secret);
    pool.next_id = std::max(pool.next_id, r.id + 1);
    pool.keys.push_back(std::move(r));
  }
  // That layout minted a whole bundle at each sign-in: the highest ids are
  // the bundle the relay holds.
  for (auto& r : pool.keys) r.current = r.id + one_time_per_bundle >= pool.next_id;
  return pool;
}

}  // namespace

std::optional<OneTimePool> read_one_time_file(ByteView bytes) {
  const auto starts_with = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (starts_with(one_time_magic_v1)) return read_v1(bytes);
  if (!starts_with(one_time_magic) || bytes.size() < one_time_header_len ||
      (bytes.size() - one_time_header_len) % one_time_entry_len != 0) {
    return std::nullopt;
  }
  OneTimePool pool;
  pool.next_id = read_u64_le(bytes.data() + one_time_magic.size());
  pool.keys.reserve((bytes.size() - one_time_header_len) / one_time_entry_len);
  for (std::size_t at = one_time_header_len; at < bytes.size(); at += one_time_entry_len) {
    const std::uint8_t* p = bytes.data() + at;
    OneTimeRecord r;
    r.id = read_u64_le(p);
    r.minted = read_u64_le(p + 8);
    r.published = read_u64_le(p + 16);
    const std::uint64_t flags = read_u64_le(p + 24);
    r.published_again = (flags & flag_published_again) != 0;
    r.spent = (flags & flag_spent) != 0;
    r.current = (flags & flag_current) != 0;
    std::memcpy(r.public_key.bytes.data(), p + 32, 32);
    r.secret = secret_at(p + 64);
    pool.next_id = std::max(pool.next_id, r.id + 1);
    pool.keys.push_back(std::move(r));
  }
  return pool;
}

tosk_protocol::Result<OneTimePool> read_one_time_pool(const fs::path& dir) {
  // The pool holds at most `one_time_cap` entries, and taken keys beside them.
  constexpr std::uint64_t pool_file_limit = 16u << 20;
  static_assert(pool_file_limit > one_time_header_len + 2 * one_time_cap * one_time_entry_len);
  auto read = storage::read_file_checked(dir / one_time_file_name, pool_file_limit);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return OneTimePool{};
  auto& bytes = **read;
  auto pool = read_one_time_file(bytes);
  crypto::secret_detail::wipe(bytes.data(), bytes.size());
  if (!pool) {
    return std::unexpected(tosk_protocol::Error("corrupt", fmt::format("{} bytes that are not a pool", bytes.size())));
  }
  // Folded into the pool file well before it grows past this.
  constexpr std::uint64_t used_file_limit = 1u << 20;
  auto used = storage::read_file_checked(dir / used_file_name, used_file_limit);
  if (!used) {
    log::warn("one-time-prekeys-used.dat is unreadable; keys it names as used stay",
              {{"error", used.error().message()}});
    return std::move(*pool);
  }
  if (!*used) return std::move(*pool);
  const auto& u = **used;
  if (u.size() < used_magic.size() || !std::equal(used_magic.begin(), used_magic.end(), u.begin())) {
    log::warn("one-time-prekeys-used.dat is corrupt; keys it names as used stay", {{"len", u.size()}});
    return std::move(*pool);
  }
  std::unordered_map<std::uint64_t, bool> stays;  // id -> the key stays
  for (std::size_t at = used_magic.size(); at + 8 <= u.size(); at += 8) {
    const std::uint64_t entry = read_u64_le(u.data() + at);
    stays[entry & ~used_stays_bit] = (entry & used_stays_bit) != 0;
    ++pool->used_entries;
  }
  pool->used_torn = (u.size() - used_magic.size()) % 8 != 0;
  std::erase_if(pool->keys, [&](OneTimeRecord& r) {
    const auto it = stays.find(r.id);
    if (it == stays.end()) return false;
    r.spent = true;
    return !it->second;
  });
  return std::move(*pool);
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
  vault->load_one_time(now);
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
  if (path_) {
    one_time_path_ = path_->parent_path() / one_time_file_name;
    used_path_ = path_->parent_path() / used_file_name;
  }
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

  std::lock_guard file_lock(one_time_file_mu_);
  // The keys of the last week that no message used, newest first, and those
  // of the last bundle.
  std::vector<std::pair<std::uint64_t, PeerKey>> unused;
  std::vector<PeerKey> last_bundle;
  one_time_.for_each([&](const PeerKey& pub, const OneTime& e) {
    const bool young = e.minted >= now || now - e.minted < one_time_republish_secs;
    if (young && !e.taken && !e.spent) unused.emplace_back(e.id, pub);
    if (e.current) last_bundle.push_back(pub);
  });
  std::sort(unused.begin(), unused.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The relay gives up the last bundle for this one now: until then it
  // could hand any of its keys out.
  for (const auto& pub : last_bundle) {
    one_time_.with(pub, [&](OneTime* e) {
      if (e == nullptr) return;
      e->current = false;
      e->published = std::max(e->published, now);
    });
  }
  for (const auto& [id, pub] : unused) {
    if (bundle.one_time.size() == one_time_per_bundle) break;
    // Whatever an opener did meanwhile decides: a key taken is not offered.
    const bool again = one_time_.with(pub, [&](OneTime* e) {
      if (e == nullptr || e->taken || e->spent) return false;
      e->published_again = true;
      e->current = true;
      e->published = now;
      return true;
    });
    if (again) bundle.one_time.push_back(pub);
  }
  std::vector<PeerKey> fresh;
  while (bundle.one_time.size() < one_time_per_bundle) {
    auto secret = crypto::X25519Secret::generate();
    const PeerKey pub = secret.public_key();
    OneTime e;
    e.id = next_one_time_id_.fetch_add(1, std::memory_order_relaxed);
    e.secret = std::make_shared<const Secret<32>>(secret.bytes().clone());
    e.minted = e.published = now;
    e.current = true;
    one_time_.insert(pub, std::move(e));
    bundle.one_time.push_back(pub);
    fresh.push_back(pub);
  }
  auto evicted = evict_locked(now);
  if (!persist_one_time_locked()) {
    // Unsaved keys are never handed out; the fresh ones go, and the signed
    // prekey alone still opens new messages. The keys offered again stay
    // marked so: that only keeps them longer.
    for (const auto& pub : fresh) one_time_.erase(pub);
    for (auto& [pub, e] : evicted) one_time_.insert(pub, std::move(e));
    bundle.one_time.clear();
    log::warn("publishing no one-time prekeys: the pool file cannot be written");
  }
  return bundle;
}

void PrekeyVault::load_one_time(std::uint64_t now) {
  auto pool = read_one_time_pool(path_->parent_path());
  if (!pool) {
    // Starting empty only costs the messages sealed to the lost keys; the
    // next bundle replaces the keys the relay hands out.
    const bool corrupt = pool.error().code() == "corrupt";
    log::warn(corrupt ? "one-time-prekeys.dat is corrupt; starting with an empty one-time pool"
                      : "one-time-prekeys.dat is unreadable; starting with an empty one-time pool",
              {{"error", pool.error().message()}});
    return;
  }
  std::vector<OneTimeAge> ages;
  ages.reserve(pool->keys.size());
  for (const auto& r : pool->keys) ages.push_back(OneTimeAge{r.id, r.published, r.current});
  std::vector<bool> dropped(pool->keys.size(), false);
  for (const std::size_t i : one_time_over_bounds(ages, now)) dropped[i] = true;
  for (std::size_t i = 0; i < pool->keys.size(); ++i) {
    if (dropped[i]) continue;
    auto& r = pool->keys[i];
    OneTime e;
    e.id = r.id;
    e.secret = std::make_shared<const Secret<32>>(std::move(r.secret));
    e.minted = r.minted;
    e.published = r.published;
    e.published_again = r.published_again;
    e.spent = r.spent;
    e.current = r.current;
    one_time_.insert(r.public_key, std::move(e));
  }
  next_one_time_id_.store(pool->next_id, std::memory_order_relaxed);
  std::lock_guard lock(one_time_file_mu_);
  used_entries_ = pool->used_entries;
  // The older layout is written anew once, so later starts derive nothing.
  bool rewrite = pool->older_layout;
  if (pool->used_torn) {
    // A crash cut the last entry: later ones must start on a whole one.
    const auto whole = static_cast<off_t>(used_magic.size() + 8 * pool->used_entries);
    rewrite = rewrite || ::truncate(used_path_->c_str(), whole) != 0;
  }
  if (rewrite) (void)persist_one_time_locked();
}

tosk_protocol::Status PrekeyVault::persist_one_time() const {
  std::lock_guard lock(one_time_file_mu_);
  return persist_one_time_locked();
}

tosk_protocol::Status PrekeyVault::persist_one_time_locked() const {
  if (!one_time_path_) return {};
  auto entries = one_time_.snapshot();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
  tosk_protocol::Bytes out(one_time_header_len + entries.size() * one_time_entry_len);
  std::copy(one_time_magic.begin(), one_time_magic.end(), out.begin());
  write_u64_le(out.data() + one_time_magic.size(), next_one_time_id_.load(std::memory_order_relaxed));
  std::uint8_t* at = out.data() + one_time_header_len;
  for (const auto& [pub, e] : entries) {
    write_u64_le(at, e.id);
    write_u64_le(at + 8, e.minted);
    write_u64_le(at + 16, e.published);
    write_u64_le(at + 24, (e.published_again ? flag_published_again : 0) | (e.spent ? flag_spent : 0) |
                              (e.current ? flag_current : 0));
    std::memcpy(at + 32, pub.bytes.data(), 32);
    std::memcpy(at + 64, e.secret->data(), 32);
    at += one_time_entry_len;
  }
  auto ok = storage::write_file(*one_time_path_, ByteView(out), env_);
  crypto::secret_detail::wipe(out.data(), out.size());
  if (!ok) {
    log::warn(fmt::format("could not persist one-time-prekeys.dat: {}", ok.error().chain().back()),
              {{"path", one_time_path_->string()}});
    return ok;
  }
  // The pool file holds every use noted so far.
  const tosk_protocol::Bytes head(used_magic.begin(), used_magic.end());
  if (auto emptied = storage::write_file(*used_path_, ByteView(head), env_); !emptied) {
    log::warn("could not empty one-time-prekeys-used.dat", {{"error", emptied.error().message()}});
    return ok;
  }
  used_entries_ = 0;
  return ok;
}

void PrekeyVault::note_used_locked(std::uint64_t entry) {
  if (!used_path_) return;
  if (used_entries_ >= used_fold_at) {
    (void)persist_one_time_locked();
    return;
  }
  std::uint8_t bytes[8];
  write_u64_le(bytes, entry);
  const int fd = ::open(used_path_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  int err = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (::write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
      err = errno == 0 ? EIO : errno;
      // Part of an entry would shift every later one.
      if (end >= 0) (void)::ftruncate(fd, end);
    }
    ::close(fd);
  }
  if (err == 0) {
    ++used_entries_;
    return;
  }
  // No used file yet (the pool was never written since it came), or one
  // that takes no more: the pool file is written whole instead.
  (void)persist_one_time_locked();
}

void PrekeyVault::retire_one_time(const PeerKey& public_key) {
  std::lock_guard lock(one_time_file_mu_);
  std::optional<std::uint64_t> entry;
  one_time_.retain(public_key, [&](OneTime& e) {
    if (e.published_again) {
      if (!e.spent) entry = e.id | used_stays_bit;
      e.spent = true;
      return true;
    }
    if (!e.taken) return true;
    entry = e.id;
    return false;
  });
  if (entry) note_used_locked(*entry);
}

void PrekeyVault::give_back_one_time(const PeerKey& public_key) {
  one_time_.with(public_key, [](OneTime* e) {
    if (e != nullptr) e->taken = false;
  });
}

void PrekeyVault::evict_oldest(std::uint64_t now) {
  std::lock_guard lock(one_time_file_mu_);
  if (!evict_locked(now).empty()) (void)persist_one_time_locked();
}

std::vector<std::pair<PeerKey, PrekeyVault::OneTime>> PrekeyVault::evict_locked(std::uint64_t now) {
  std::vector<std::pair<PeerKey, OneTime>> dropped;
  std::vector<std::pair<PeerKey, OneTime>> all;
  for (auto& kv : one_time_.snapshot()) {
    // A key an opener holds is its to retire or give back.
    if (!kv.second.taken) all.push_back(std::move(kv));
  }
  std::vector<OneTimeAge> ages;
  ages.reserve(all.size());
  for (const auto& [pub, e] : all) ages.push_back(OneTimeAge{e.id, e.published, e.current});
  for (const std::size_t i : one_time_over_bounds(ages, now)) {
    const PeerKey& pub = all[i].first;
    std::optional<OneTime> gone;
    one_time_.retain(pub, [&](OneTime& e) {
      if (e.taken) return true;
      gone = e;
      return false;
    });
    if (gone) dropped.emplace_back(pub, std::move(*gone));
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
  return one_time_.with(public_key, [](OneTime* e) -> std::optional<Secret<32>> {
    if (e == nullptr || e->taken) return std::nullopt;
    // A key in one bundle only was handed out once: it opens one message.
    if (!e->published_again) e->taken = true;
    return e->secret->clone();
  });
}

std::size_t PrekeyVault::one_time_count() const {
  std::size_t n = 0;
  one_time_.for_each([&](const PeerKey&, const OneTime& e) { n += !e.taken; });
  return n;
}

bool PrekeyVault::holds_one_time(const PeerKey& public_key) const {
  const auto e = one_time_.get(public_key);
  return e && !e->taken;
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
