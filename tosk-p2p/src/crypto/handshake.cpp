/*
 * Carries out the two-message Noise IK handshake for both roles. An initiator, which knows the
 * responder's static key, writes message 1 and reads message 2; a responder reads message 1,
 * learning the initiator's static key, and writes message 2. The state moves from a start state
 * through initiator_sent or responder_received to finished, and into_session turns a finished
 * handshake into the two transport directions. Each step works on a clone of the symmetric state
 * and commits it, with the new state, only after every token succeeded, so a failed write or read
 * leaves the handshake as it was.
 */
#include "tosk_p2p/crypto/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "tosk_p2p/crypto/noise_testing.h"

namespace tosk_p2p::crypto::noise {

namespace tc = tosk_protocol::crypto;
using tosk_protocol::Error;
using tosk_protocol::fail;

// A reading step never needs more than the message plus this much room, the
// bound a receive buffer is sized by.
static_assert(message1_overhead <= 1024 && message2_overhead <= 1024);
// Message 1 holds the 32-byte ephemeral key, the 32-byte static key with its 16-byte tag, and the
// payload's 16-byte tag: 96 bytes. Message 2 holds the ephemeral key and the payload tag: 48
// bytes.
static_assert(message1_overhead == 96 && message2_overhead == 48);

namespace {

constexpr char write_context[] = "noise handshake write";
constexpr char read_context[] = "noise handshake read";

// Every error leaving write_message or read_message carries the step's context through this
// helper.
std::unexpected<Error> with_context(Error e, const char* context) {
  return std::unexpected(std::move(e).context(context));
}

std::unexpected<Error> wrong_state(HandshakeState state, const char* what, const char* context) {
  return with_context(Error("invalid", fmt::format("cannot {} in state {}", what, text(state))),
                      context);
}

X25519Public key_at(ByteView bytes) {
  X25519Public k;
  // Copies exactly the key's 32 bytes, so callers pass a view at least that long.
  std::copy_n(bytes.begin(), k.bytes.size(), k.bytes.begin());
  return k;
}

// The "e" token as read: the peer's ephemeral key, mixed into h. The caller
// checked that the message holds at least 32 bytes.
X25519Public read_e(SymmetricState& sym, ByteView message) {
  const auto re = key_at(message.first(32));
  sym.mix_hash(re.bytes);
  return re;
}

// A DH token: the shared secret goes into the chaining key and is wiped on
// return. An all-zero result (a small-order key) fails.
tosk_protocol::Status mix_dh(SymmetricState& sym, const X25519Secret& ours,
                             const X25519Public& theirs) {
  auto shared = tc::x25519(ours, theirs);
  if (!shared) return std::unexpected(std::move(shared.error()));
  sym.mix_key(*shared);
  return {};
}

}  // namespace

std::string_view text(HandshakeState state) {
  switch (state) {
    case HandshakeState::initiator_start: return "initiator_start";
    case HandshakeState::initiator_sent: return "initiator_sent";
    case HandshakeState::responder_start: return "responder_start";
    case HandshakeState::responder_received: return "responder_received";
    case HandshakeState::finished: return "finished";
  }
  // Reached only for a value outside the enum's named cases.
  return "unknown";
}

Handshake::Handshake(HandshakeState state, X25519Secret local_static, ByteView prologue)
    : state_(state),
      initiator_(state == HandshakeState::initiator_start),
      static_(std::move(local_static)),
      symmetric_(protocol_name) {
  // Both sides hash the same prologue first; a mismatch makes every later tag fail.
  symmetric_.mix_hash(prologue);
}

Result<Handshake> Handshake::make_initiator(X25519Secret local_static,
                                            const X25519Public& remote_static, ByteView prologue) {
  // The static-static DH is worked out here, so an unusable remote key fails when the initiator is
  // built rather than in write_message.
  auto ss = tc::x25519(local_static, remote_static);
  if (!ss) return with_context(std::move(ss.error()), "build IK initiator");
  Handshake hs(HandshakeState::initiator_start, std::move(local_static), prologue);
  // Pre-message "<- s".
  hs.symmetric_.mix_hash(remote_static.bytes);
  hs.remote_static_ = remote_static;
  hs.static_static_ = std::move(*ss);
  return hs;
}

Handshake Handshake::make_responder(X25519Secret local_static, ByteView prologue) {
  Handshake hs(HandshakeState::responder_start, std::move(local_static), prologue);
  // The responder hashes its own public key as the same pre-message the initiator hashed, so both
  // hashes agree.
  hs.symmetric_.mix_hash(hs.static_.public_key().bytes);
  return hs;
}

Result<Handshake> Handshake::initiator_ik(const X25519Secret& local_static,
                                          const X25519Public& remote_static) {
  return make_initiator(local_static.clone(), remote_static, {});
}

Result<Handshake> Handshake::responder_ik(const X25519Secret& local_static) {
  return make_responder(local_static.clone(), {});
}

X25519Secret Handshake::take_ephemeral() {
  // A fixed ephemeral from testing::Access is used once; later calls generate fresh keys.
  if (fixed_ephemeral_) {
    auto e = std::move(*fixed_ephemeral_);
    fixed_ephemeral_.reset();
    return e;
  }
  return X25519Secret::generate();
}

Result<Bytes> Handshake::write_message(ByteView payload) {
  const std::size_t overhead =
      state_ == HandshakeState::initiator_start ? message1_overhead : message2_overhead;
  switch (state_) {
    case HandshakeState::initiator_start:
    case HandshakeState::responder_received:
      break;
    default:
      return wrong_state(state_, "write a message", write_context);
  }
  // The payload must leave room for the overhead so the whole message stays within
  // max_message_len.
  if (payload.size() > max_message_len - overhead) {
    return with_context(Error("invalid", fmt::format("payload of {} bytes does not fit a message",
                                                     payload.size())),
                        write_context);
  }
  auto out = state_ == HandshakeState::initiator_start ? write_message1(payload)
                                                       : write_message2(payload);
  if (!out) return with_context(std::move(out.error()), write_context);
  assert(out->size() == payload.size() + overhead);
  return out;
}

Result<Bytes> Handshake::read_message(ByteView message) {
  std::size_t overhead = 0;
  switch (state_) {
    case HandshakeState::responder_start: overhead = message1_overhead; break;
    case HandshakeState::initiator_sent: overhead = message2_overhead; break;
    default: return wrong_state(state_, "read a message", read_context);
  }
  // The lower bound also keeps the readers' fixed offsets, up to byte 80 in message 1, inside the
  // message.
  if (message.size() < overhead || message.size() > max_message_len) {
    return with_context(
        Error("invalid", fmt::format("message of {} bytes, expected {} to {}", message.size(),
                                     overhead, max_message_len)),
        read_context);
  }
  auto payload = state_ == HandshakeState::responder_start ? read_message1(message)
                                                           : read_message2(message);
  if (!payload) return with_context(std::move(payload.error()), read_context);
  return payload;
}

// The "e" token as written: a new ephemeral key, in the clear, mixed into h.
X25519Secret Handshake::write_e(SymmetricState& sym, Bytes& out) {
  auto e = take_ephemeral();
  const auto e_pub = e.public_key();
  out.insert(out.end(), e_pub.bytes.begin(), e_pub.bytes.end());
  sym.mix_hash(e_pub.bytes);
  return e;
}

// -> e, es, s, ss
Result<Bytes> Handshake::write_message1(ByteView payload) {
  auto sym = symmetric_.clone();
  Bytes out;
  out.reserve(payload.size() + message1_overhead);
  auto e = write_e(sym, out);
  // es: the new ephemeral key against the responder's static key.
  if (auto r = mix_dh(sym, e, *remote_static_); !r) return std::unexpected(std::move(r.error()));
  // A key is now set, so the static key goes out encrypted: 32 bytes plus a tag.
  if (auto r = sym.encrypt_and_hash(static_.public_key().bytes, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  sym.mix_key(*static_static_);  // ss, worked out when the initiator was built
  if (auto r = sym.encrypt_and_hash(payload, out); !r) return std::unexpected(std::move(r.error()));

  symmetric_ = std::move(sym);
  ephemeral_ = std::move(e);
  // Used once and not kept past message 1.
  static_static_.reset();
  state_ = HandshakeState::initiator_sent;
  return out;
}

// <- e, es, s, ss (as the responder reads it)
Result<Bytes> Handshake::read_message1(ByteView message) {
  auto sym = symmetric_.clone();
  const auto re = read_e(sym, message);
  if (auto r = mix_dh(sym, static_, re); !r) return std::unexpected(std::move(r.error()));
  // Bytes 32 to 79 hold the initiator's static key and its tag; the payload follows from byte 80.
  auto rs_bytes = sym.decrypt_and_hash(message.subspan(32, 32 + tag_len));
  if (!rs_bytes) return std::unexpected(std::move(rs_bytes.error()));
  const auto rs = key_at(*rs_bytes);
  // ss: the same shared value the initiator worked out when it was built.
  if (auto r = mix_dh(sym, static_, rs); !r) return std::unexpected(std::move(r.error()));
  auto payload = sym.decrypt_and_hash(message.subspan(64 + tag_len));
  if (!payload) return std::unexpected(std::move(payload.error()));

  symmetric_ = std::move(sym);
  remote_ephemeral_ = re;
  remote_static_ = rs;
  state_ = HandshakeState::responder_received;
  return payload;
}

// <- e, ee, se (as the responder writes it)
Result<Bytes> Handshake::write_message2(ByteView payload) {
  auto sym = symmetric_.clone();
  Bytes out;
  out.reserve(payload.size() + message2_overhead);
  const auto e = write_e(sym, out);
  // ee, then se from this side: the ephemeral key against the initiator's static key.
  if (auto r = mix_dh(sym, e, *remote_ephemeral_); !r) return std::unexpected(std::move(r.error()));
  if (auto r = mix_dh(sym, e, *remote_static_); !r) return std::unexpected(std::move(r.error()));
  if (auto r = sym.encrypt_and_hash(payload, out); !r) return std::unexpected(std::move(r.error()));

  symmetric_ = std::move(sym);
  remote_ephemeral_.reset();
  state_ = HandshakeState::finished;
  return out;
}

// -> e, ee, se (as the initiator reads it)
Result<Bytes> Handshake::read_message2(ByteView message) {
  auto sym = symmetric_.clone();
  const auto re = read_e(sym, message);
  // ee and se from the initiator's side: first its ephemeral key, then its static key, against the
  // responder's ephemeral key.
  if (auto r = mix_dh(sym, *ephemeral_, re); !r) return std::unexpected(std::move(r.error()));
  if (auto r = mix_dh(sym, static_, re); !r) return std::unexpected(std::move(r.error()));
  // Everything after the ephemeral key is the encrypted payload.
  auto payload = sym.decrypt_and_hash(message.subspan(32));
  if (!payload) return std::unexpected(std::move(payload.error()));

  symmetric_ = std::move(sym);
  ephemeral_.reset();
  state_ = HandshakeState::finished;
  return payload;
}

Result<Session> Handshake::into_session() && {
  if (state_ != HandshakeState::finished) return fail("invalid", "noise handshake not finished");
  // Each side takes the two cipher states in opposite order, so what one side encrypts the other
  // decrypts.
  auto [to_responder, to_initiator] = symmetric_.split();
  return initiator_ ? Session(std::move(to_responder), std::move(to_initiator))
                   : Session(std::move(to_initiator), std::move(to_responder));
}

namespace testing {

Result<Handshake> Access::initiator(X25519Secret local_static, const X25519Public& remote_static,
                                    ByteView prologue, X25519Secret ephemeral) {
  auto hs = Handshake::make_initiator(std::move(local_static), remote_static, prologue);
  // Only a successful build gets the fixed ephemeral.
  if (hs) hs->fixed_ephemeral_ = std::move(ephemeral);
  return hs;
}

Handshake Access::responder(X25519Secret local_static, ByteView prologue,
                            X25519Secret ephemeral) {
  auto hs = Handshake::make_responder(std::move(local_static), prologue);
  hs.fixed_ephemeral_ = std::move(ephemeral);
  return hs;
}

const Hash& Access::handshake_hash(const Handshake& hs) { return hs.symmetric_.handshake_hash(); }

}  // namespace testing

std::optional<X25519Public> read_initiator_key(const X25519Secret& local_static, ByteView message1) {
  // A throwaway responder reads message 1 only to learn who sent it; nothing is kept.
  auto hs = Handshake::responder_ik(local_static);
  if (!hs || !hs->read_message(message1)) return std::nullopt;
  return hs->remote_static();
}

}  // namespace tosk_p2p::crypto::noise
