#include "tosk_daemon/state/acking_devices.h"

#include <algorithm>

#include "tosk_config/files.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::state {

namespace {

constexpr std::string_view acking_magic = "toskack1";
constexpr std::size_t acking_key_len = 32;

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
  if (body % acking_key_len != 0 || body / acking_key_len > capacity) return std::nullopt;
  std::vector<tosk_protocol::PeerKey> out(body / acking_key_len);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(acking_magic.size() + i * acking_key_len);
    std::copy_n(at, acking_key_len, out[i].bytes.begin());
  }
  return out;
}

void AckingDevices::persist_to(std::filesystem::path path, tosk_config::Env env) {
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
      for (const auto& k : *keys) known_.insert(k);
    } else {
      // Never one this set wrote: kept for a look, and started afresh.
      auto aside = tosk_config::storage::move_aside(path, ".bad");
      tosk_protocol::log::warn("acking-devices.dat is damaged; set aside, devices are learnt anew",
                               {{"copy", aside ? aside->string() : std::string("(not moved)")}});
      if (!aside) return;
    }
  }
  std::lock_guard lock(file_mu_);
  file_.emplace(FileTarget{std::move(path), std::move(env)});
}

bool AckingDevices::learn(const tosk_protocol::PeerKey& device) {
  if (!known_.insert(device)) return false;
  std::lock_guard lock(file_mu_);
  if (!file_) return true;
  const auto keys = known_.items();
  if (auto written = tosk_config::storage::write_file(file_->path, encode(keys), file_->env); !written) {
    tosk_protocol::log::warn("could not write acking-devices.dat; the device is known until the daemon stops",
                             {{"error", written.error().message()}});
  }
  return true;
}

}  // namespace tosk_daemon::state
