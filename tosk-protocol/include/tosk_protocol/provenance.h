// Where a stored message came from: the claimed sender, the sender's key when
// known, how it arrived, how far the sender is trusted, and whether the key
// matched the contact's verified key. Plain values; thread-safe to copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol {

// How a message arrived; the names are the texts clients see.
enum class TransportKind : std::uint8_t { p2p, relay_sealed, relay_plain, local };
template <>
struct EnumNames<TransportKind> {
  static constexpr std::array<std::string_view, 4> names = {"p2p", "relay_sealed", "relay_plain",
                                                            "local"};
};

// How far the sender is trusted; the names are the texts clients see.
enum class Trust : std::uint8_t { unverified, known, verified, signed_ };
template <>
struct EnumNames<Trust> {
  static constexpr std::array<std::string_view, 4> names = {"unverified", "known", "verified",
                                                            "signed"};
};

std::string_view text(TransportKind t);
std::string_view text(Trust t);

// Encoded in declaration order: transport before trust, although clients
// show trust first.
struct Provenance {
  std::string from;                  // the claimed sender (a nick)
  std::optional<PeerKey> key;  // the sender's key, when the daemon knows it
  TransportKind transport = TransportKind::local;
  Trust trust = Trust::unverified;
  bool key_pinned = false;          // the key matched the contact's verified key
  std::optional<std::string> note;  // never written by us; kept when read

  static constexpr auto fields() {
    return std::tuple{Field{"from", &Provenance::from},
                      Field{"key", &Provenance::key},
                      Field{"transport", &Provenance::transport},
                      Field{"trust", &Provenance::trust},
                      Field{"key_pinned", &Provenance::key_pinned},
                      Field{"note", &Provenance::note}};
  }
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

}  // namespace tosk_protocol
