// The sealed-delivery records that travel inside relay messages: the sealed
// envelope (`SealedDm`), the prekeys a device publishes (`PrekeyBundle`) and
// the relay hands out (`PrekeyGrant`), and tunnel signalling (`Signal`).
// Layout and codecs only; sealing, opening and signature checks live with the
// crypto code. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol {

inline constexpr std::size_t sealed_nonce_len = 24;

// The sealed envelope: a box from the sender device's static X25519 key to
// the recipient device's key. The relay sees it, never the plaintext.
struct SealedDm {
  PeerKey sender_key;
  ByteArray<sealed_nonce_len> nonce{};
  Bytes ciphertext;

  static constexpr auto fields() {
    return std::tuple{Field{"sender_key", &SealedDm::sender_key}, Field{"nonce", &SealedDm::nonce},
                      Field{"ciphertext", &SealedDm::ciphertext}};
  }
  friend bool operator==(const SealedDm&, const SealedDm&) = default;
};

// What a device publishes after sign-in: its signed prekey and a batch of
// one-time prekeys. `signed_prekey_sig` is by `sign_key` (Ed25519) over the
// signed-prekey preimage of `device_key` and `signed_prekey`.
struct PrekeyBundle {
  PeerKey device_key;
  PeerKey signed_prekey;
  Sig64 signed_prekey_sig;
  ByteArray<32> sign_key{};
  std::vector<PeerKey> one_time;

  static constexpr auto fields() {
    return std::tuple{Field{"device_key", &PrekeyBundle::device_key},
                      Field{"signed_prekey", &PrekeyBundle::signed_prekey},
                      Field{"signed_prekey_sig", &PrekeyBundle::signed_prekey_sig},
                      Field{"sign_key", &PrekeyBundle::sign_key},
                      Field{"one_time", &PrekeyBundle::one_time}};
  }
  friend bool operator==(const PrekeyBundle&, const PrekeyBundle&) = default;
};

// The prekeys the relay hands out for one device of a user: 161 bytes, or
// 193 with a one-time prekey.
struct PrekeyGrant {
  PeerKey device_key;
  PeerKey signed_prekey;
  Sig64 signed_prekey_sig;
  ByteArray<32> sign_key{};
  std::optional<PeerKey> one_time;

  static constexpr auto fields() {
    return std::tuple{Field{"device_key", &PrekeyGrant::device_key},
                      Field{"signed_prekey", &PrekeyGrant::signed_prekey},
                      Field{"signed_prekey_sig", &PrekeyGrant::signed_prekey_sig},
                      Field{"sign_key", &PrekeyGrant::sign_key},
                      Field{"one_time", &PrekeyGrant::one_time}};
  }
  friend bool operator==(const PrekeyGrant&, const PrekeyGrant&) = default;
};

namespace signal_kind {

// `conn_id` is chosen by the offering side; `candidates` are socket address
// texts ("a.b.c.d:port", "[v6]:port") at which the sender may be reached.
struct Offer {
  static constexpr std::string_view wire_name = "Offer";
  std::uint64_t conn_id = 0;
  std::vector<std::string> candidates;
  static constexpr auto fields() {
    return std::tuple{Field{"conn_id", &Offer::conn_id}, Field{"candidates", &Offer::candidates}};
  }
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Answer {
  static constexpr std::string_view wire_name = "Answer";
  std::uint64_t conn_id = 0;
  std::vector<std::string> candidates;
  static constexpr auto fields() {
    return std::tuple{Field{"conn_id", &Answer::conn_id}, Field{"candidates", &Answer::candidates}};
  }
  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace signal_kind

// A tunnel offer or answer passed through the relay.
struct Signal : OneOf<signal_kind::Offer, signal_kind::Answer> {
  using OneOf::OneOf;
};

}  // namespace tosk_protocol
