// Sealed bodies: the plaintext record inside a sealed envelope
// (`SealedInner`), the bodies its channels carry, and the two body versions:
// version 1 carries the body as it is; version 2 encrypts it once more under
// a key agreed with the recipient's prekeys, so that a later theft of the
// static device keys does not open it. Also the envelope box itself. Plain
// values and pure functions (apart from fresh random keys and nonces);
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/roster.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/time.h"

namespace tosk_protocol {

// What a sealed body holds.
enum class SealedChannel : std::uint8_t {
  Dm,      // the UTF-8 text of a direct message
  Cast,    // a peer message sent through the relay
  Invite,  // a RoomInviteBody
  File,    // a SealedFileBody
};
template <>
struct EnumNames<SealedChannel> {
  static constexpr std::array<std::string_view, 4> names = {"Dm", "Cast", "Invite", "File"};
};

inline constexpr std::uint8_t sealed_plain = 1;
inline constexpr std::uint8_t sealed_forward_secret = 2;
inline constexpr std::size_t sealed_file_max = 102400;

// The record inside the box, from the sender's static key to the recipient
// device's key.
struct SealedInner {
  std::uint8_t version = sealed_plain;
  std::string from;  // sender's nick
  std::string to;    // recipient's nick
  PeerKey to_device;
  SealedChannel channel = SealedChannel::Dm;
  TimestampMs ts = 0;
  // Version 1: the plaintext body. Version 2: a 24-byte nonce, then the
  // body encrypted with XChaCha20-Poly1305 under the derived message key.
  Bytes body;
  std::optional<PeerKey> ephemeral_key;  // version 2: the sender's one-use key
  std::optional<PeerKey> one_time_key;   // version 2: the recipient's one-time prekey used

  static constexpr auto fields() {
    return std::tuple{Field{"version", &SealedInner::version},
                      Field{"from", &SealedInner::from},
                      Field{"to", &SealedInner::to},
                      Field{"to_device", &SealedInner::to_device},
                      Field{"channel", &SealedInner::channel},
                      Field{"ts", &SealedInner::ts},
                      Field{"body", &SealedInner::body},
                      Field{"ephemeral_key", &SealedInner::ephemeral_key},
                      Field{"one_time_key", &SealedInner::one_time_key}};
  }
  friend bool operator==(const SealedInner&, const SealedInner&) = default;
};

// An invitation to a private room; the inviter is the inner's `from`.
struct RoomInviteBody {
  RendezvousHash hash;
  ChatMode mode = ChatMode::Chat;
  std::optional<std::string> name;

  static constexpr auto fields() {
    return std::tuple{Field{"hash", &RoomInviteBody::hash}, Field{"mode", &RoomInviteBody::mode},
                      Field{"name", &RoomInviteBody::name}};
  }
  friend bool operator==(const RoomInviteBody&, const RoomInviteBody&) = default;
};

// A small file sent through the relay.
struct SealedFileBody {
  std::string name;  // proposed by the sender; never used as it is
  std::uint64_t size = 0;
  ByteArray<32> hash{};  // BLAKE3 of the content
  Bytes data;

  static constexpr auto fields() {
    return std::tuple{Field{"name", &SealedFileBody::name}, Field{"size", &SealedFileBody::size},
                      Field{"hash", &SealedFileBody::hash}, Field{"data", &SealedFileBody::data}};
  }
  friend bool operator==(const SealedFileBody&, const SealedFileBody&) = default;

  // A body whose data is `data`, with its size and hash filled in.
  static SealedFileBody of(std::string name, Bytes data);
  // The name to store the file under (reduced by peer::safe_file_name).
  // Refuses data over 102400 bytes ("file_too_large"), a size that differs
  // from the data's length or a hash that does not match ("bad_file"), and
  // a name with no safe form ("bad_file_name").
  Result<std::string> check() const;
};

namespace sealed {

// The addressing of an inner record: who sends to whom, which device, what
// channel, and when.
struct Header {
  std::string from;
  std::string to;
  PeerKey to_device;
  SealedChannel channel = SealedChannel::Dm;
  TimestampMs ts = 0;
};

// Version 1: the body as it is, no prekey keys.
SealedInner plain(Header h, Bytes body);

// Version 2 to the device of `grant`, which must already have passed
// prekey::verify_grant; `to_device` becomes the grant's device key. Fails
// with "bad_key" when a grant key is a small-order point.
Result<SealedInner> forward_secret(Header h, ByteView body,
                                   const crypto::X25519Secret& sender_static,
                                   const PrekeyGrant& grant);

// Opens a version 2 body. `sender_key` is the envelope's sender key;
// `signed_prekeys` are this device's signed prekey secrets to try, current
// first; `one_time` is the secret of the inner's `one_time_key` (required
// when the inner names one; the caller looks it up and then retires it).
// Fails with "bad_body" for a body under 24 bytes or missing keys, and with
// "decrypt_failed" when no signed prekey opens it.
Result<Bytes> open_forward_secret(const SealedInner& inner, const PeerKey& sender_key,
                                  std::span<const crypto::X25519Secret* const> signed_prekeys,
                                  const crypto::X25519Secret* one_time);

// Boxes the encoded inner from the sender's static key to `recipient` under
// a fresh random nonce.
Result<SealedDm> seal_envelope(const SealedInner& inner, const crypto::X25519Secret& sender_static,
                               const PeerKey& recipient);

// Opens and decodes an envelope sent to `recipient`. Fails with
// "decrypt_failed", "bad_key", "bad_body" (undecodable inner) or
// "bad_version" (a version other than 1 or 2). The caller still checks the
// addressing against what it expects.
Result<SealedInner> open_envelope(const SealedDm& envelope, const crypto::X25519Secret& recipient);

}  // namespace sealed

}  // namespace tosk_protocol
