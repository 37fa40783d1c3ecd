// Test-only entry to the tunnel handshake: a prologue, a fixed ephemeral key
// and the handshake hash, as published test vectors need. Production code
// never includes this header; tunnels run with no prologue and fresh
// ephemeral keys.
#pragma once

#include "tosk_p2p/crypto/handshake.h"

namespace tosk_p2p::crypto::noise::testing {

struct Access {
  static Result<Handshake> initiator(X25519Secret local_static, const X25519Public& remote_static,
                             ByteView prologue, X25519Secret ephemeral);
  static Handshake responder(X25519Secret local_static, ByteView prologue,
                             X25519Secret ephemeral);
  static const Hash& handshake_hash(const Handshake& hs);
};

inline Result<Handshake> initiator_ik(X25519Secret local_static, const X25519Public& remote_static,
                              ByteView prologue, X25519Secret ephemeral) {
  return Access::initiator(std::move(local_static), remote_static, prologue, std::move(ephemeral));
}
inline Handshake responder_ik(X25519Secret local_static, ByteView prologue,
                              X25519Secret ephemeral) {
  return Access::responder(std::move(local_static), prologue, std::move(ephemeral));
}
// h after the last message processed; equal on both sides once finished.
inline const Hash& handshake_hash(const Handshake& hs) { return Access::handshake_hash(hs); }

}  // namespace tosk_p2p::crypto::noise::testing
