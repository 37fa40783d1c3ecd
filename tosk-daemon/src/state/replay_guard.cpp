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
constexpr std::size_t replay_entry_len = 56;  // sender key, nonce

}  // namespace

void ReplayGuard::persist_to(std::filesystem::path path, tosk_config::Env env) {
  auto bytes = tosk_config::storage::read_file(path);
  std::lock_guard lock(file_mu_);
  file_.emplace(FileTarget{std::move(path), std::move(env)});
  file_entries_ = 0;
  const bool ours = bytes && bytes->size() >= replay_file_magic.size() &&
                    std::equal(replay_file_magic.begin(), replay_file_magic.end(), bytes->begin());
  if (!ours) {
    if (bytes) tosk_protocol::log::warn("sealed-nonces.dat is not a replay guard file; starting it afresh");
    rewrite_locked();
    return;
  }
  // A torn last entry (a crash mid-append) is left out.
  for (std::size_t at = replay_file_magic.size(); at + replay_entry_len <= bytes->size(); at += replay_entry_len) {
    Pair p;
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), p.sender.size(), p.sender.begin());
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at + p.sender.size()), p.nonce.size(), p.nonce.begin());
    seen_.insert(p);
    ++file_entries_;
  }
  // Rewritten when it holds far more than the set keeps, or a torn tail.
  if (file_entries_ > 2 * seen_.capacity() ||
      (bytes->size() - replay_file_magic.size()) % replay_entry_len != 0) {
    rewrite_locked();
  }
}

bool ReplayGuard::note(const tosk_protocol::ByteArray<32>& sender, const tosk_protocol::ByteArray<24>& nonce) {
  const Pair p{sender, nonce};
  if (!seen_.insert(p)) return false;
  std::lock_guard lock(file_mu_);
  if (!file_) return true;
  // The file only grows between rewrites; past twice what the set keeps it
  // is written again from the set.
  if (file_entries_ >= 2 * seen_.capacity()) {
    rewrite_locked();
  } else {
    append_locked(p);
  }
  return true;
}

void ReplayGuard::rewrite_locked() {
  tosk_protocol::Bytes out(replay_file_magic.begin(), replay_file_magic.end());
  const auto pairs = seen_.items();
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
