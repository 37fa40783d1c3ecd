#include "tosk_daemon/relay/one_time_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tosk_config/files.h"
#include "tosk_daemon/relay/one_time_legacy.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::prekeys {

namespace crypto = tosk_protocol::crypto;
namespace log = tosk_protocol::log;
namespace storage = tosk_config::storage;

static_assert(block_offset(bundle_cap + 1) < pool_file_limit, "a full pool must load");

namespace {

// 0, or the errno of a write that did not go through whole.
int pwrite_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The pool file opened for writing in place, or -1 (errno set). Like the
// reader, a symbolic link is followed; anything but a regular file is
// refused.
int open_for_update(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

tosk_protocol::Error io_error(std::string_view what, int err) {
  return tosk_protocol::Error("io", fmt::format("{} one-time-prekeys.dat: {}", what, std::strerror(err)));
}

}  // namespace

bool oldest_block_goes(const BlockAge& oldest, std::optional<std::uint64_t> next_published, std::size_t count,
                       std::uint64_t now, std::size_t cap) {
  if (count > cap) return true;
  const std::optional<std::uint64_t> given_up = oldest.replaced != 0 ? std::optional(oldest.replaced) : next_published;
  return given_up && *given_up < now && now - *given_up > one_time_retention_secs;
}

OneTimeStore::~OneTimeStore() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t OneTimeStore::KeyHash::operator()(const PeerKey& k) const noexcept {
  // Public keys are uniformly random: their first bytes hash well enough.
  std::size_t h = 0;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

void OneTimeStore::load(std::filesystem::path path, tosk_config::Env env, std::uint64_t now) {
  path_ = std::move(path);
  env_ = std::move(env);
  auto image = read_one_time_pool(path_->parent_path());
  if (!image) {
    // Starting empty only costs the messages sealed to the lost keys; the
    // next bundle replaces the keys the relay hands out.
    const bool corrupt = image.error().code() == "corrupt";
    log::warn(corrupt ? "one-time-prekeys.dat is corrupt; starting with an empty one-time pool"
                      : "one-time-prekeys.dat is unreadable; starting with an empty one-time pool",
              {{"error", image.error().message()}});
    return;
  }
  std::lock_guard add(add_mu_);
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(mu_);
    slot_count_ = image->slots;
    install_locked(std::move(image->blocks));
    gone = evict_locked(now);
    if (image->older_layout) {
      // Written anew at once, as blocks; the used file it needed goes after.
      if (!ensure_file_locked()) return;
    } else if (slot_count_ > 0 || image->torn_tail) {
      fd_ = open_for_update(*path_);
      if (fd_ < 0) {
        // The keys still open messages; the file is written whole from
        // memory at the next bundle.
        log::warn("one-time-prekeys.dat cannot be opened for writing", {{"error", std::string(std::strerror(errno))}});
        return;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove(path_->parent_path() / used_file_name, ec);
  if (image->older_layout) return;
  // What no longer counts holds no secret past this start: dropped and used
  // keys, blocks let go of, and what a crash tore.
  for (const std::uint64_t offset : image->stale) (void)zero_at(offset, pool_record_len);
  for (const std::uint32_t slot : gone) (void)zero_at(block_offset(slot), pool_block_len);
  if (image->torn_tail && ::ftruncate(fd_, static_cast<off_t>(block_offset(slot_count_))) != 0) {
    log::warn("could not cut a torn block off one-time-prekeys.dat", {{"error", std::string(std::strerror(errno))}});
  }
}

void OneTimeStore::install_locked(std::vector<StoredBlock> blocks) {
  std::vector<bool> used(slot_count_, false);
  for (auto& b : blocks) {
    Block block{b.slot, b.published, b.replaced, {}};
    block.keys.reserve(b.keys.size());
    for (auto& k : b.keys) {
      block.keys.push_back(k.public_key);
      keys_.insert(k.public_key, Entry{std::move(k.secret), b.slot, k.index, k.reusable, false});
    }
    if (b.slot < used.size()) used[b.slot] = true;
    next_seq_ = std::max(next_seq_, b.seq + 1);
    blocks_.insert_or_assign(b.seq, std::move(block));
  }
  for (std::uint32_t slot = slot_count_; slot-- > 0;) {
    if (!used[slot]) free_slots_.push_back(slot);
  }
}

std::vector<std::uint32_t> OneTimeStore::evict_locked(std::uint64_t now) {
  std::vector<std::uint32_t> gone;
  while (!blocks_.empty()) {
    const auto oldest = blocks_.begin();
    const auto next = std::next(oldest);
    const std::optional<std::uint64_t> next_published =
        next == blocks_.end() ? std::nullopt : std::optional(next->second.published);
    const BlockAge age{oldest->second.published, oldest->second.replaced};
    if (!oldest_block_goes(age, next_published, blocks_.size(), now, cap_)) break;
    // A key an opener holds goes too: its message opened, and the block's
    // time is up.
    for (const auto& k : oldest->second.keys) keys_.erase(k);
    gone.push_back(oldest->second.slot);
    free_slots_.push_back(oldest->second.slot);
    blocks_.erase(oldest);
  }
  return gone;
}

tosk_protocol::Status OneTimeStore::ensure_file_locked() {
  if (fd_ >= 0 || !path_) return {};
  // Rare (the first bundle, a migration, or after the file could not be
  // written): the whole pool as memory holds it, slots as they are.
  tosk_protocol::Bytes out = pool_file_header();
  out.resize(block_offset(slot_count_), 0);
  for (const auto& [seq, b] : blocks_) {
    put_block_header(out.data() + block_offset(b.slot), seq, b.published, b.replaced);
    for (const auto& k : b.keys) {
      keys_.with(k, [&](const Entry* e) {
        if (e != nullptr) put_key_record(out.data() + key_offset(e->slot, e->index), seq, k, e->secret, e->reusable);
      });
    }
  }
  auto ok = storage::write_file(*path_, tosk_protocol::ByteView(out), env_);
  crypto::secret_detail::wipe(out.data(), out.size());
  if (!ok) {
    log::warn(fmt::format("could not persist one-time-prekeys.dat: {}", ok.error().chain().back()),
              {{"path", path_->string()}});
    return ok;
  }
  fd_ = open_for_update(*path_);
  if (fd_ < 0) return std::unexpected(io_error("open", errno));
  return {};
}

bool OneTimeStore::zero_at(std::uint64_t offset, std::size_t len) const {
  static constexpr std::uint8_t zeros[pool_block_len] = {};
  if (fd_ < 0) return false;
  if (const int err = pwrite_all(fd_, zeros, len, offset); err != 0) {
    log::warn("could not zero a record of one-time-prekeys.dat", {{"error", std::string(std::strerror(err))}});
    return false;
  }
  return true;
}

tosk_protocol::Status OneTimeStore::add_bundle(std::vector<Minted> keys, std::uint64_t now) {
  std::lock_guard add(add_mu_);
  std::uint32_t slot = 0;
  std::uint64_t seq = 0;
  bool appended = false;
  {
    std::lock_guard lock(mu_);
    if (auto ready = ensure_file_locked(); !ready) return ready;
    seq = next_seq_;
    appended = free_slots_.empty();
    slot = appended ? slot_count_ : free_slots_.back();
  }
  // The slot is this call's alone until it is installed: no lock for the
  // write, so openers and retirements go on meanwhile.
  if (path_) {
    tosk_protocol::Bytes block(pool_block_len, 0);
    put_block_header(block.data(), seq, now, 0);
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      put_key_record(block.data() + (1 + i) * pool_record_len, seq, keys[i].public_key, keys[i].secret, false);
    }
    int err = pwrite_all(fd_, block.data(), block.size(), block_offset(slot));
    crypto::secret_detail::wipe(block.data(), block.size());
    if (err == 0 && ::fdatasync(fd_) != 0) err = errno;
    if (err != 0) {
      // Never published: what part of it reached the file must not count.
      if (appended) {
        (void)::ftruncate(fd_, static_cast<off_t>(block_offset(slot)));
      } else {
        (void)zero_at(block_offset(slot), pool_record_len);
      }
      auto error = io_error("write", err);
      log::warn(fmt::format("could not persist one-time-prekeys.dat: {}", error.message()),
                {{"path", path_->string()}});
      return std::unexpected(std::move(error));
    }
  }
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(mu_);
    if (appended) {
      slot_count_ = slot + 1;
    } else {
      free_slots_.pop_back();
    }
    next_seq_ = seq + 1;
    Block block{slot, now, 0, {}};
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      block.keys.push_back(keys[i].public_key);
      keys_.insert(keys[i].public_key, Entry{std::move(keys[i].secret), slot, i, false, false});
    }
    blocks_.emplace(seq, std::move(block));
    gone = evict_locked(now);
  }
  // Freed slots are reused only under add_mu_, which this still holds.
  for (const std::uint32_t s : gone) (void)zero_at(block_offset(s), pool_block_len);
  return {};
}

void OneTimeStore::evict(std::uint64_t now) {
  std::lock_guard add(add_mu_);
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(mu_);
    gone = evict_locked(now);
  }
  for (const std::uint32_t s : gone) (void)zero_at(block_offset(s), pool_block_len);
}

std::optional<Secret<32>> OneTimeStore::take(const PeerKey& public_key) {
  return keys_.with(public_key, [](Entry* e) -> std::optional<Secret<32>> {
    if (e == nullptr || e->taken) return std::nullopt;
    // Handed to one sender once: it opens one message.
    if (!e->reusable) e->taken = true;
    return e->secret.clone();
  });
}

void OneTimeStore::retire(const PeerKey& public_key) {
  std::lock_guard lock(mu_);
  std::optional<std::uint64_t> at;
  keys_.retain(public_key, [&](Entry& e) {
    if (e.reusable || !e.taken) return true;
    at = key_offset(e.slot, e.index);
    return false;
  });
  // Without a writable file the record goes when the file is next written
  // whole from memory.
  if (at && fd_ >= 0) (void)zero_at(*at, pool_record_len);
}

void OneTimeStore::give_back(const PeerKey& public_key) {
  keys_.with(public_key, [](Entry* e) {
    if (e != nullptr) e->taken = false;
  });
}

std::size_t OneTimeStore::count() const {
  std::size_t n = 0;
  keys_.for_each([&](const PeerKey&, const Entry& e) { n += !e.taken; });
  return n;
}

bool OneTimeStore::holds(const PeerKey& public_key) const {
  return keys_.with(public_key, [](const Entry* e) { return e != nullptr && !e->taken; });
}

std::size_t OneTimeStore::bundle_count() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

}  // namespace tosk_daemon::prekeys
