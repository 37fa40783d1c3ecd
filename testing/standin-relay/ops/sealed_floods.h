// Sealed pushes a hostile relay makes up by the thousand, each a fresh
// envelope sealed to the device a link said hello with, as anyone who may
// seal to a device can make one:
//   junk-casts      a cast from "flood-<i>", sealed by a key made for it,
//                   whose body is no peer message;
//   filler-dms N    a live direct message "filler <i>" from N, all sealed by
//                   one key of N's;
//   junk-dms N      a live direct message from N whose forward-secret body
//                   was sealed to no prekey of the device's, so it never opens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tosk_protocol/crypto/x25519.h"
#include "world.h"

namespace tosk_standin::ops {

bool is_sealed_flood(const std::string& kind);
// Whether `kind` names a sender nick after it.
bool sealed_flood_wants_arg(const std::string& kind);

class SealedFlood {
 public:
  SealedFlood(std::string kind, std::string arg);
  // The `i`th push to `to`'s device `device`; none when sealing failed.
  std::optional<ServerMsg> push(std::size_t i, const std::string& to, const PeerKey& device) const;

 private:
  std::string kind_;
  std::string arg_;
  tosk_protocol::crypto::X25519Secret stranger_;  // the sender of every direct message
};

}  // namespace tosk_standin::ops
