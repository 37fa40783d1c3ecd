// The devices known to acknowledge the direct messages the relay brings
// them: learnt from any acknowledgement that comes sealed through the relay
// from a device that speaks for its nick, whatever message it names and
// whatever carried that message. A recipient that acknowledges over tunnels
// only never sends one, and may show every relayed copy of a message anew:
// so a relayed message goes once to every device, and copies follow only to
// devices in this set.
//
// Bounded: at most `capacity` keys, the oldest learnt forgotten first. Given
// a file it survives restarts: "acking-devices.dat" holds the 8 bytes
// "toskack1", then the 32-byte keys, oldest first, at most `capacity` of
// them, written whole at each new key. A file that does not read back that
// way is set aside (".bad") and started afresh. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/state/bounded_set.h"
#include "tosk_daemon/state/key_hash.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

class AckingDevices {
 public:
  static constexpr std::size_t capacity = 1024;

  AckingDevices() : known_(capacity) {}

  // Loads the keys kept at `path` and keeps every new one there from now
  // on; `env` names the home folder the writer creates. A file that cannot
  // be read is logged and left alone; the set then lives in memory only.
  void persist_to(std::filesystem::path path, tosk_config::Env env);

  bool knows(const tosk_protocol::PeerKey& device) const { return known_.contains(device); }
  // True when the device is new to the set (and now kept).
  bool learn(const tosk_protocol::PeerKey& device);
  std::size_t size() const { return known_.size(); }

  // The file's bytes for `keys`, oldest first, and the keys of such bytes;
  // none for bytes this set would not write.
  static tosk_protocol::Bytes encode(std::span<const tosk_protocol::PeerKey> keys);
  static std::optional<std::vector<tosk_protocol::PeerKey>> decode(tosk_protocol::ByteView bytes);

 private:
  struct FileTarget {
    std::filesystem::path path;
    tosk_config::Env env;
  };
  BoundedSet<tosk_protocol::PeerKey, BytesHash> known_;
  std::mutex file_mu_;               // serialises writes of the file
  std::optional<FileTarget> file_;   // guarded by file_mu_
};

}  // namespace tosk_daemon::state
