// Sealing private payloads for every device of a nick (the fan-out) and
// opening what the relay delivers, with the checks an opener makes before it
// trusts an envelope. The box and the forward-secret layer themselves are
// tosk_protocol::sealed's; this file adds what needs the daemon: the relay's
// whois answer and its prekey grant, signing-key pins per (nick, device),
// the prekey vault, the fan-out's warnings, and the openers' refusals as
// values.
//
// The openers are plain functions and thread-safe (the vault's one-time pool
// is a concurrent map, so one one-time key never opens two envelopes). The
// fan-out is async, holds no lock across its wait and makes at most one relay
// round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::relay_seal {

using tosk_protocol::Bytes;
using tosk_protocol::PeerKey;
using tosk_protocol::PrekeyGrant;
using tosk_protocol::SealedChannel;
using tosk_protocol::SealedDm;
using tosk_protocol::SealedInner;

inline constexpr std::chrono::seconds whois_limit{10};

// What the relay said of the recipient when the fan-out asked.
enum class Presence : std::uint8_t { online = 0, offline = 1, unknown = 2 };

struct SealedFan {
  std::vector<std::pair<PeerKey, SealedDm>> envelopes;  // one per device, in device order
  Presence presence = Presence::unknown;
};

// Why a fan-out produced nothing.
enum class SealError : std::uint8_t {
  NoKeys = 0,         // no device key known, or no envelope could be built
  GrantRejected = 1,  // a prekey grant failed its check: nothing is sent
};

// The refusal of a prekey grant (already logged).
struct GrantRefused {};

// Who an opener expects to be addressed.
struct Recipient {
  std::string nick;  // the own nick as text; empty without one
  PeerKey device;    // this device's X25519 public key
};

struct Opened {
  Bytes body;         // the payload, decrypted for a version 2 envelope
  SealedInner inner;  // checked; its body holds the payload too
  // The one-time prekey this open took from the vault. The caller retires it
  // once the message is kept, or gives it back when it is not.
  std::optional<PeerKey> one_time_taken;
};

// Boxes `inner` from the own static key to `recipient`; none on failure.
std::optional<SealedDm> seal_envelope(const tosk_protocol::crypto::X25519Secret& own, const PeerKey& recipient,
                                      const SealedInner& inner);

// A relay cast: `body` (an encoded peer message) from `from` for the device
// `device` of `to`, on the cast channel, version 1 (casts are live, never
// kept), stamped now; none on failure.
std::optional<SealedDm> seal_cast(const tosk_protocol::crypto::X25519Secret& own, std::string from, std::string to,
                                  const PeerKey& device, Bytes body);

// The inner for one device on channel Dm: version 1 without a grant, else
// version 2 to the grant's prekeys after checking the grant (the pin of
// (`to`, `device`), then its signature); a good grant's signing key is
// pinned. A refusal logs its warnings.
std::expected<SealedInner, GrantRefused> forward_secret_inner(state::DaemonState& st,
                                                              const tosk_protocol::crypto::X25519Secret& own,
                                                              std::string from, std::string to,
                                                              const PeerKey& device, tosk_protocol::TimestampMs ts,
                                                              tosk_protocol::ByteView payload,
                                                              const std::optional<PrekeyGrant>& grant);

// Seals `payload` on `channel` for every device of `nick`: asks the relay
// (whois, `limit`), falls back to the cached keys when it does not answer.
// The inner time stamp is `ts` when given (a message sent again keeps its
// own, so the receiver files the copies as one), else a fresh one.
rt::Task<std::expected<SealedFan, SealError>> seal_fan(std::shared_ptr<state::DaemonState> st, std::string nick,
                                                       Bytes payload, SealedChannel channel,
                                                       std::chrono::steady_clock::duration limit = whois_limit,
                                                       std::optional<tosk_protocol::TimestampMs> ts = std::nullopt);
rt::Task<std::expected<SealedFan, SealError>> seal_dm_fan(std::shared_ptr<state::DaemonState> st, std::string nick,
                                                          std::string text,
                                                          std::optional<tosk_protocol::TimestampMs> ts = std::nullopt);

// Why an envelope was not opened. A relay can send refused envelopes
// without end, so the opener writes no line of its own: the caller logs
// the refusal within its rate limit.
struct Refusal {
  enum class Kind : std::uint8_t {
    not_for_us,    // the box did not open: sealed to another device, or altered; worth no line
    unreadable,    // the box opened on no readable inner
    misaddressed,  // the inner's nick, device, sender or channel disagrees
    closed_body,   // the forward-secret body did not open
  };
  Kind kind = Kind::not_for_us;
  std::string_view check;   // misaddressed: the check that failed
  std::string sealed_from;  // misaddressed: the inner's sender and recipient
  std::string sealed_to;
  bool had_one_time = false;  // closed_body: whether the vault held its one-time key
};

// Opens an envelope the relay says `relay_from` sent, accepting only
// `allowed` channels. Checks in order: the box, the inner's version, the
// addressing (nick, device, sender, channel), then the forward-secret body;
// the first that fails is the refusal. A one-time key taken for a body that
// does not open goes back.
std::expected<Opened, Refusal> open_checked_any(const tosk_protocol::crypto::X25519Secret& own,
                                                prekeys::PrekeyVault& vault, const Recipient& me,
                                                std::string_view relay_from, std::span<const SealedChannel> allowed,
                                                const SealedDm& envelope);
std::expected<Opened, Refusal> open_checked(const tosk_protocol::crypto::X25519Secret& own,
                                            prekeys::PrekeyVault& vault, const Recipient& me,
                                            std::string_view relay_from, SealedChannel allowed,
                                            const SealedDm& envelope);

// An envelope the replay guard caught, so a message kept before, whose box
// names a one-time key the vault still holds: the daemon stopped after it
// kept the message and before it retired the key. Only the box is opened,
// with `own`, and the key is retired unused. Does nothing for a box that
// does not open or names no key.
void retire_one_time_of_kept(const tosk_protocol::crypto::X25519Secret& own, prekeys::PrekeyVault& vault,
                             const SealedDm& envelope);

}  // namespace tosk_daemon::relay_seal
