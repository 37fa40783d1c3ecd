/*
 * Keeps a bounded set of peer keys in insertion order for devices that acknowledge relayed
 * messages, and can mirror it to a file. persist_to loads the file, which holds a magic then
 * fixed-length keys, and adopts it as the target unless reading failed or a damaged file could not
 * be set aside; learn then rewrites the whole list. may_learn is true only for a pair passed to
 * note_sent whose device is not yet known. mu_ guards the in-memory set and file_mu_ guards the
 * file target.
 */
#include "tosk_daemon/state/acking_devices.h"

#include <algorithm>

#include "tosk_config/files.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

namespace {

constexpr std::string_view acking_magic = "toskack1";
constexpr std::size_t acking_key_len = 32;

// The key has a fixed length, so no two pairs join to the same text.
std::string sent_name(std::string_view nick, const tosk_protocol::PeerKey& device) {
  std::string out(nick);
  out.push_back('\0');
  out.append(device.bytes.begin(), device.bytes.end());
  return out;
}

}  // namespace

tosk_protocol::Bytes AckingDevices::encode(std::span<const tosk_protocol::PeerKey> keys) {
  tosk_protocol::Bytes out(acking_magic.begin(), acking_magic.end());
  out.reserve(out.size() + keys.size() * acking_key_len);
  for (const auto& k : keys) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  return out;
}

std::optional<std::vector<tosk_protocol::PeerKey>> AckingDevices::decode(tosk_protocol::ByteView bytes) {
  if (bytes.size() < acking_magic.size() || !std::equal(acking_magic.begin(), acking_magic.end(), bytes.begin())) {
    return std::nullopt;
  }
  const std::size_t body = bytes.size() - acking_magic.size();
  // A body that is not whole keys, or that holds more than capacity keys, is rejected; with
  // 32-byte keys, a 40-byte body returns nullopt.
  if (body % acking_key_len != 0 || body / acking_key_len > capacity) return std::nullopt;
  std::vector<tosk_protocol::PeerKey> out(body / acking_key_len);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(acking_magic.size() + i * acking_key_len);
    std::copy_n(at, acking_key_len, out[i].bytes.begin());
  }
  return out;
}

void AckingDevices::persist_to(std::filesystem::path path, tosk_config::Env env) {
  // Reading stops at the largest file encode can produce for a full set, which is the magic plus
  // capacity keys.
  const std::uint64_t limit = acking_magic.size() + capacity * acking_key_len;
  auto read = tosk_config::storage::read_file_checked(path, limit);
  if (!read) {
    tosk_protocol::log::warn("cannot read acking-devices.dat; devices that acknowledge relayed messages are learnt "
                             "anew and kept in memory only",
                             {{"error", read.error().message()}});
    return;
  }
  if (*read) {
    if (auto keys = decode(**read)) {
      std::lock_guard lock(mu_);
      for (const auto& k : *keys) insert_locked(k, {});
    } else {
      // Never one this set wrote: kept for a look, and started afresh.
      auto aside = tosk_config::storage::move_aside(path, ".bad");
      tosk_protocol::log::warn("acking-devices.dat is damaged; set aside, devices are learnt anew",
                               {{"copy", aside ? aside->string() : std::string("(not moved)")}});
      // When setting the file aside fails, no target is set, so learn never overwrites the damaged
      // file.
      if (!aside) return;
    }
  }
  std::lock_guard lock(file_mu_);
  file_.emplace(FileTarget{std::move(path), std::move(env)});
}

void AckingDevices::note_sent(std::string_view nick, const tosk_protocol::PeerKey& device) {
  sent_.insert(sent_name(nick, device));
}

bool AckingDevices::may_learn(std::string_view nick, const tosk_protocol::PeerKey& device) const {
  return sent_.contains(sent_name(nick, device)) && !knows(device);
}

bool AckingDevices::knows(const tosk_protocol::PeerKey& device) const {
  std::lock_guard lock(mu_);
  return known_.contains(device);
}

std::size_t AckingDevices::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

bool AckingDevices::insert_locked(const tosk_protocol::PeerKey& device, const KeySet& keep) {
  if (known_.contains(device)) return false;
  // At capacity, the oldest key not in keep is evicted; if every key is in keep, the device goes
  // in only when it is in keep too, and then the oldest key goes. For example, with capacity 2,
  // order [A,B] and keep {A}, learning C drops B and leaves [A,C].
  if (order_.size() >= capacity) {
    auto gone = std::find_if(order_.begin(), order_.end(), [&](const auto& k) { return !keep.contains(k); });
    if (gone == order_.end()) {
      if (!keep.contains(device)) return false;
      gone = order_.begin();
    }
    known_.erase(*gone);
    order_.erase(gone);
  }
  known_.insert(device);
  order_.push_back(device);
  return true;
}

bool AckingDevices::learn(const tosk_protocol::PeerKey& device, const KeySet& keep) {
  // The file lock first, so the last writer writes what the set holds last.
  std::lock_guard file_lock(file_mu_);
  std::vector<tosk_protocol::PeerKey> keys;
  {
    std::lock_guard lock(mu_);
    if (!insert_locked(device, keep)) return false;
    // The order is copied under mu_ so the write runs outside that lock, while file_mu_ still
    // keeps concurrent writes in order.
    if (file_) keys.assign(order_.begin(), order_.end());
  }
  if (!file_) return true;
  // If the write fails, the key stays in memory and learn still reports it as learnt.
  if (auto written = tosk_config::storage::write_file(file_->path, encode(keys), file_->env); !written) {
    tosk_protocol::log::warn("could not write acking-devices.dat; the device is known until the daemon stops",
                             {{"error", written.error().message()}});
  }
  return true;
}

}  // namespace tosk_daemon::state
