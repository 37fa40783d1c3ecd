// How far an inbound message's sender is trusted. The sender's contact and
// its verified key, the key the message came with, and the way it arrived
// decide the trust level and whether the key is pinned (matched the verified
// key). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "tosk_protocol/ids.h"
#include "tosk_protocol/provenance.h"

namespace tosk_daemon::state::provenance {

// `key` is the key the message came with, `verified_key` the verified key of
// the sender's contact (none without a contact or without a verified key).
// Keys are compared as bytes. "signed" is never produced here.
//
//   transport      keys equal               keys differ
//   p2p            verified, pinned         unverified
//   relay_sealed   verified, pinned         unverified
//   relay_plain    unverified, pinned       unverified
//   local          verified, pinned         verified
//
// With a verified key but no `key`: p2p and relay_sealed give unverified.
// Without a verified key: p2p and relay_sealed give known, relay_plain
// unverified, local verified. Pinned only with both keys equal. The
// provenance carries `key`; without one, a local message carries the
// verified key and the others none.
tosk_protocol::Provenance resolve(std::string sender, tosk_protocol::TransportKind transport,
                                  std::optional<tosk_protocol::PeerKey> key,
                                  std::optional<tosk_protocol::PeerKey> verified_key);

}  // namespace tosk_daemon::state::provenance
