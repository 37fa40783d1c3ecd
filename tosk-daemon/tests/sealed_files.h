// Sealed file envelopes from another user ("alice") to a daemon state's
// device, for the relay-file tests: plain (version 1) on any channel, with a
// body the test may have spoiled, or forward-secret to a grant.
#pragma once

#include <memory>
#include <string>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_platform/identity.h"
#include "tosk_protocol/sealed.h"

namespace tosk_test {

struct FileSender {
  std::string nick = "alice";
  tosk_platform::identity::PeerIdentity id = tosk_platform::identity::ephemeral();

  tosk_protocol::SealedDm seal(tosk_daemon::state::DaemonState& to, tosk_protocol::Bytes payload,
                               tosk_protocol::SealedChannel channel = tosk_protocol::SealedChannel::File) const {
    auto inner = tosk_protocol::sealed::plain({nick, to.nick().value_or(""), to.our_peer_key(), channel, 77},
                                              std::move(payload));
    return *tosk_daemon::relay_seal::seal_envelope(id.secret, to.our_peer_key(), inner);
  }
  tosk_protocol::SealedDm file(tosk_daemon::state::DaemonState& to, const tosk_protocol::SealedFileBody& body) const {
    return seal(to, tosk_protocol::encode(body));
  }
  // The file sealed version 2, to the prekeys of `grant` (one of `to`'s).
  tosk_protocol::SealedDm file_to(tosk_daemon::state::DaemonState& to, const tosk_protocol::SealedFileBody& body,
                                  const tosk_protocol::PrekeyGrant& grant) const {
    auto inner = tosk_protocol::sealed::forward_secret(
        {nick, to.nick().value_or(""), to.our_peer_key(), tosk_protocol::SealedChannel::File, 77},
        tosk_protocol::encode(body), id.secret, grant);
    return *tosk_daemon::relay_seal::seal_envelope(id.secret, to.our_peer_key(), *inner);
  }
};

inline tosk_protocol::Bytes bytes_of(std::size_t n, std::uint8_t seed = 1) {
  tosk_protocol::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

}  // namespace tosk_test
