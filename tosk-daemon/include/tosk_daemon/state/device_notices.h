// Which new devices of other nicks the user was told of. Each (nick, key) is
// told once for the daemon's life. A relay can list keys without end, so
// only the first few keys of a nick, and of a bounded number of nicks, are
// told one by one; past that the notices are suppressed and counted, and
// the count is told at 1, 2, 4, 8... so a flood gives a handful of notices.
// Memory stays within `max_told_nicks` times `max_told_per_nick` entries.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

class DeviceNotices {
 public:
  static constexpr std::size_t max_told_per_nick = 8;
  static constexpr std::size_t max_told_nicks = 1024;

  // What to publish for one sighting of a new device.
  struct Step {
    enum class Kind : std::uint8_t {
      quiet,  // told before, or suppressed between two counts
      tell,   // the first sighting: the device's own notice
      count,  // suppressed; tell `suppressed`, the count so far
    };
    Kind kind = Kind::quiet;
    std::uint64_t suppressed = 0;
  };

  Step note(std::string_view nick, const tosk_protocol::PeerKey& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<tosk_protocol::PeerKey>> told_;  // under mu_
  std::uint64_t suppressed_ = 0;                                               // under mu_
};

}  // namespace tosk_daemon::state
