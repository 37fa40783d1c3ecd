// A hash for byte-array keys of the daemon's concurrent maps (peer keys,
// transfer ids). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state {

struct BytesHash {
  template <std::size_t N>
  std::size_t operator()(const tosk_protocol::ByteArray<N>& b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::size_t operator()(const tosk_protocol::PeerKey& k) const noexcept { return (*this)(k.bytes); }
};

}  // namespace tosk_daemon::state
