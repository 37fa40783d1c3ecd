// The replay guard's file: the pairs opened so far survive a restart, so a
// relay cannot offer an opened message again once the daemon came back.
#include "tosk_daemon/state/replay_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tosk_config/files.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

namespace {

constexpr std::string_view replay_file_magic = "toskrpg1";
constexpr std::size_t replay_entry_len = 56;  // sender key, id

}  // namespace

tosk_protocol::Status ReplayGuard::persist_to(std::filesystem::path path, tosk_config::Env env,
                                             SealerOf sealer_of) {
  // The file holds at most twice the shares before it is rewritten; far
  // more is not a file this guard wrote.
  const std::uint64_t limit = replay_file_magic.size() + 4 * capacity() * replay_entry_len;
  auto read = tosk_config::storage::read_file_checked(path, limit);
  if (!read) return std::unexpected(std::move(read.error()).context("load sealed-nonces.dat"));
  std::lock_guard lock(file_mu_);
  file_.emplace(FileTarget{std::move(path), std::move(env)});
  file_entries_ = 0;
  if (!*read || (*read)->empty()) {
    rewrite_locked();
    return {};
  }
  const tosk_protocol::Bytes& bytes = **read;
  const bool header_ok = bytes.size() >= replay_file_magic.size() &&
                         std::equal(replay_file_magic.begin(), replay_file_magic.end(), bytes.begin());
  // Entries are fixed-size and follow the header whatever it holds: a
  // damaged header costs nothing that reads back.
  std::size_t entries = 0;
  for (std::size_t at = replay_file_magic.size(); at + replay_entry_len <= bytes.size(); at += replay_entry_len) {
    Pair p;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), p.sender.size(), p.sender.begin());
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + p.sender.size()), p.nonce.size(), p.nonce.begin());
    share(sealer_of ? sealer_of(p.sender) : Sealer::other).insert(p);
    ++entries;
  }
  file_entries_ = entries;
  const bool torn = bytes.size() < replay_file_magic.size() ||
                    (bytes.size() - replay_file_magic.size()) % replay_entry_len != 0;
  if (!header_ok) {
    // Rewritten only once the damaged bytes are kept: until then new pairs
    // are appended behind what reads back.
    if (keep_damaged_locked(bytes, entries)) rewrite_locked();
  } else if (torn || file_entries_ > 2 * capacity()) {
    // A crash mid-append cut the last entry, or the file holds far more than
    // the shares keep: written again from them.
    rewrite_locked();
  }
  return {};
}

bool ReplayGuard::keep_damaged_locked(tosk_protocol::ByteView read, std::size_t entries) {
  auto aside = tosk_config::storage::copy_aside(file_->path, read, ".bad");
  if (!aside) {
    tosk_protocol::log::warn("sealed-nonces.dat is damaged and no copy of it could be kept; its entries are kept",
                             {{"entries", entries}, {"error", aside.error().message()}});
    return false;
  }
  tosk_protocol::log::warn("sealed-nonces.dat was damaged; its entries are kept, the damaged file is set aside",
                           {{"entries", entries}, {"copy", aside->string()}});
  return true;
}

bool ReplayGuard::note(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce,
                       Sealer by) {
  const Pair p{sender, nonce};
  if (seen(sender, nonce) || !share(by).insert(p)) return false;
  std::lock_guard lock(file_mu_);
  if (!file_) return true;
  // The file only grows between rewrites: once it holds twice the pairs
  // the shares hold, but not before it holds twice what one keeps (so
  // rewrites stay rare while the shares are small), it is written again.
  if (file_entries_ >= 2 * std::max(size(), others_.capacity())) {
    rewrite_locked();
  } else {
    append_locked(p);
  }
  return true;
}

void ReplayGuard::rewrite_locked() {
  tosk_protocol::Bytes out(replay_file_magic.begin(), replay_file_magic.end());
  auto pairs = contacts_.items();
  const auto others = others_.items();
  pairs.insert(pairs.end(), others.begin(), others.end());
  out.reserve(out.size() + pairs.size() * replay_entry_len);
  for (const auto& p : pairs) {
    out.insert(out.end(), p.sender.begin(), p.sender.end());
    out.insert(out.end(), p.nonce.begin(), p.nonce.end());
  }
  if (auto written = tosk_config::storage::write_file(file_->path, out, file_->env); !written) {
    tosk_protocol::log::warn("could not write sealed-nonces.dat; replays are caught until the next restart only",
                             {{"error", written.error().message()}});
    return;
  }
  file_entries_ = pairs.size();
}

void ReplayGuard::append_locked(const Pair& p) {
  std::uint8_t entry[replay_entry_len];
  std::copy(p.sender.begin(), p.sender.end(), entry);
  std::copy(p.nonce.begin(), p.nonce.end(), entry + p.sender.size());
  const int fd = ::open(file_->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  int err = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    if (::write(fd, entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) err = errno == 0 ? EIO : errno;
    ::close(fd);
  }
  if (err != 0) {
    tosk_protocol::log::warn("could not append to sealed-nonces.dat; replays are caught until the next restart only",
                             {{"errno", err}});
    return;
  }
  ++file_entries_;
}

}  // namespace tosk_daemon::state
