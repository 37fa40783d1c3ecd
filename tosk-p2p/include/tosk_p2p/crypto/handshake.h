// The tunnel handshake: Noise pattern IK over X25519, ChaCha20-Poly1305 and
// BLAKE2s, without prologue or pre-shared key.
//
//   <- s                     (the initiator knows the responder's key)
//   -> e, es, s, ss          message 1: 96 bytes with an empty payload
//   <- e, ee, se             message 2: 48 bytes with an empty payload
//
// Each message step checks the state it needs and sets the next one. It works
// on a copy of the symmetric state and commits only when every step passed, so
// a message that fails to read (forged, garbled, a duplicate, meant for another
// state) changes nothing and the caller may drop it and go on. Keys and DH
// results are `Secret`s, wiped when dropped. Move-only; single owner, not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tosk_p2p/crypto/session.h"
#include "tosk_p2p/crypto/symmetric_state.h"
#include "tosk_protocol/crypto/x25519.h"

namespace tosk_p2p::crypto::noise {

using tosk_protocol::crypto::X25519Public;
using tosk_protocol::crypto::X25519Secret;

inline constexpr std::string_view protocol_name = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t message1_overhead = 32 + 32 + tag_len + tag_len;
inline constexpr std::size_t message2_overhead = 32 + tag_len;

enum class HandshakeState : std::uint8_t {
  initiator_start,     // message 1 to write
  initiator_sent,      // message 2 to read
  responder_start,     // message 1 to read
  responder_received,  // message 2 to write
  finished,            // ready for into_session
};
// "initiator_start", … as in the enum; for logs.
std::string_view text(HandshakeState state);

namespace testing {
struct Access;
}

class Handshake {
 public:
  // Fails with the context "build IK initiator" when the remote key is one
  // that no honest peer has (a small-order point).
  static Result<Handshake> initiator_ik(const X25519Secret& local_static,
                                        const X25519Public& remote_static);
  // Cannot fail today; a Result to keep both roles alike.
  static Result<Handshake> responder_ik(const X25519Secret& local_static);

  // The next message with `payload` inside, sized exactly (the payload plus
  // 96 or 48 bytes). Fails with the context "noise handshake write" in a
  // state that writes nothing, or when the message would exceed 65535 bytes.
  Result<Bytes> write_message(ByteView payload);
  // The payload of a received message. Fails with the context "noise
  // handshake read" in a state that reads nothing, for a wrong length, or for
  // a message that does not authenticate; the handshake is then unchanged.
  Result<Bytes> read_message(ByteView message);

  // The transport ciphers of a finished handshake; fails with "noise
  // handshake not finished" otherwise. The handshake is consumed either way.
  Result<Session> into_session() &&;

  HandshakeState state() const { return state_; }
  bool is_finished() const { return state_ == HandshakeState::finished; }
  bool is_initiator() const { return initiator_; }
  // The peer's static key: from the start for an initiator, once message 1
  // has been read for a responder.
  const std::optional<X25519Public>& remote_static() const { return remote_static_; }

 private:
  friend struct testing::Access;

  Handshake(HandshakeState state, X25519Secret local_static, ByteView prologue);
  static Result<Handshake> make_initiator(X25519Secret local_static,
                                          const X25519Public& remote_static, ByteView prologue);
  static Handshake make_responder(X25519Secret local_static, ByteView prologue);

  // The next ephemeral key: a fresh one, or the one a test fixed.
  X25519Secret take_ephemeral();
  X25519Secret write_e(SymmetricState& sym, Bytes& out);

  Result<Bytes> write_message1(ByteView payload);
  Result<Bytes> write_message2(ByteView payload);
  Result<Bytes> read_message1(ByteView message);
  Result<Bytes> read_message2(ByteView message);

  HandshakeState state_;
  bool initiator_;
  X25519Secret static_;
  SymmetricState symmetric_;
  std::optional<X25519Public> remote_static_;
  std::optional<X25519Secret> ephemeral_;
  std::optional<X25519Public> remote_ephemeral_;
  std::optional<X25519Secret> fixed_ephemeral_;
  // DH(s, rs), worked out when the initiator is built so that a bad remote
  // key fails there; spent by message 1.
  std::optional<Secret<32>> static_static_;
};

// The initiator's static key in a first message addressed to `local_static`;
// none when the message does not read. What a receive loop checks before it
// lets a connection exist.
std::optional<X25519Public> read_initiator_key(const X25519Secret& local_static, ByteView message1);

}  // namespace tosk_p2p::crypto::noise
