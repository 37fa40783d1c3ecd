// The devices known to acknowledge the direct messages the relay brings
// them. Anyone can seal an acknowledgement from a key made for it, so one
// teaches only when it comes sealed through the relay, in a nick's name,
// from a device this daemon sent a direct message to under that nick (a
// copy sealed to it, or a tunnel to it that took one), whatever message it
// names and whatever carried that message. A recipient that acknowledges
// over tunnels only never sends one, and may show every relayed copy of a
// message anew: so a relayed message goes once to every device, and copies
// follow only to devices in this set.
//
// Bounded: at most `capacity` keys. A full set forgets its oldest key that
// the caller does not ask it to keep (a contact's device), so no other
// device pushes a contact's out. Given a file it survives restarts:
// "acking-devices.dat" holds the 8 bytes "toskack1", then the 32-byte keys,
// oldest first, at most `capacity` of them, written whole at each new key.
// A file that does not read back that way is set aside (".bad") and started
// afresh. The devices sent to are remembered in memory only, the latest
// `sent_capacity` of them. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_daemon/state/bounded_set.h"
#include "tosk_daemon/state/key_hash.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

using KeySet = std::unordered_set<tosk_protocol::PeerKey, BytesHash>;

class AckingDevices {
 public:
  static constexpr std::size_t capacity = 1024;
  static constexpr std::size_t sent_capacity = 4096;

  // Loads the keys kept at `path` and keeps every new one there from now
  // on; `env` names the home folder the writer creates. A file that cannot
  // be read is logged and left alone; the set then lives in memory only.
  void persist_to(std::filesystem::path path, tosk_config::Env env);

  // A direct message of this device's went to `device` under `nick`.
  void note_sent(std::string_view nick, const tosk_protocol::PeerKey& device);
  // Whether an acknowledgement from `device` in `nick`'s name would teach
  // something: a message went to it under that nick and it is not known.
  bool may_learn(std::string_view nick, const tosk_protocol::PeerKey& device) const;

  bool knows(const tosk_protocol::PeerKey& device) const;
  // Keeps `device`; true when it is new to the set. A full set makes room
  // by forgetting its oldest key outside `keep`; when `keep` holds every
  // key, a device in `keep` takes the oldest one's place and another is
  // not learnt.
  bool learn(const tosk_protocol::PeerKey& device, const KeySet& keep);
  std::size_t size() const;

  // The file's bytes for `keys`, oldest first, and the keys of such bytes;
  // none for bytes this set would not write.
  static tosk_protocol::Bytes encode(std::span<const tosk_protocol::PeerKey> keys);
  static std::optional<std::vector<tosk_protocol::PeerKey>> decode(tosk_protocol::ByteView bytes);

 private:
  struct FileTarget {
    std::filesystem::path path;
    tosk_config::Env env;
  };
  bool insert_locked(const tosk_protocol::PeerKey& device, const KeySet& keep);

  mutable std::mutex mu_;
  KeySet known_;                               // guarded by mu_
  std::deque<tosk_protocol::PeerKey> order_;   // guarded by mu_; oldest first
  BoundedSet<std::string> sent_{sent_capacity};  // nick and key of each device sent to
  std::mutex file_mu_;               // serialises writes of the file; taken before mu_
  std::optional<FileTarget> file_;   // guarded by file_mu_
};

}  // namespace tosk_daemon::state
