// The value rules the daemon applies to command fields when it carries a
// command out: defaults for absent or zero values, limits, and the checks of
// ids, keys, fingerprints and quiet settings, with the error code and sentence
// a refusal carries back to the client. The readers apply none of these: a
// command means the same whether it came as binary or JSON. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol::cmd {

// ---- claims ----------------------------------------------------------------

inline constexpr std::uint32_t claim_default_ttl_secs = 1800;
inline constexpr std::uint32_t claim_max_ttl_secs = 86400;
inline constexpr std::size_t claim_key_max_len = 128;

// None means 1800; above 86400 is lowered to 86400; 0 stays 0.
std::uint32_t claim_ttl_secs(std::optional<std::uint32_t> ttl);
// 1 to 128 bytes, else "invalid": "claim key must not be empty" or
// "claim key exceeds 128 bytes".
::tosk_protocol::Status check_claim_key(std::string_view key);

// ---- board -----------------------------------------------------------------

inline constexpr std::uint32_t bbs_list_default_limit = 20;
// `bbs_list` limit: none means 20; a given value is passed on unchanged.
std::uint32_t bbs_list_limit(std::optional<std::uint32_t> limit);

// ---- inbox -----------------------------------------------------------------

inline constexpr std::uint32_t default_batch = 50;
inline constexpr std::string_view default_consumer = "default";
// The readers tosk itself ships: the MCP server's, the cockpit's and the
// agent-host monitor's (tosk-platform's monitors.json and hooks.json).
inline constexpr std::string_view mcp_consumer = "tosk-mcp";
inline constexpr std::string_view cockpit_consumer = "web";
inline constexpr std::string_view agent_host_consumer = "claude-code";
// Each of them, the command line's "default" first. A fixed command cannot
// change the name it reads under, so the inbox keeps each one a place
// whatever other readers took.
inline constexpr std::array<std::string_view, 4> shipped_consumers = {default_consumer, mcp_consumer,
                                                                      cockpit_consumer, agent_host_consumer};

// `inbox_list` limit and `recv` max: 0 means 50.
std::uint32_t batch_size(std::uint32_t requested);
// The consumer a command speaks for: the given name, else "default".
std::string_view consumer_name(const std::optional<std::string>& consumer);

// ---- quiet flag ------------------------------------------------------------

// `quiet` on: none means true.
inline bool quiet_on(std::optional<bool> on) { return on.value_or(true); }

// ---- rooms -----------------------------------------------------------------

// "rdz_" and the 32 lower-case hex digits of the room's rendezvous hash.
std::string room_id_text(const RendezvousHash& hash);
// `room_accept` room id: every leading "rdz_" removed, then exactly 32 hex
// digits (either case). Refusals carry "bad_room_id".
Result<RendezvousHash> parse_room_accept_id(std::string_view room_id);

// ---- contacts --------------------------------------------------------------

inline constexpr std::size_t fingerprint_min_len = 8;

// `contact_add` peer_key_hex: 64 hex digits, else "args".
Result<PeerKey> parse_contact_key(std::string_view peer_key_hex);
// `contact_verify` fingerprint: trimmed, one trailing ellipsis ("\u2026" or
// "...", as a shortened fingerprint is shown) dropped, lower-cased, every
// space, "-" and ":" removed. Refused with "bad_fingerprint": a character
// left that is no hex digit (the refusal names it), or fewer than 8 left.
Result<std::string> normalize_fingerprint(std::string_view fingerprint);
// A normalised fingerprint matches when the key's hex text begins with it.
bool fingerprint_matches(std::string_view normalized, const PeerKey& key);

// ---- files -----------------------------------------------------------------

// A transfer id: 32 hex digits (either case) naming 16 bytes, else "bad_id".
Result<ByteArray<16>> parse_transfer_id(std::string_view text);
// The id as the daemon reports it: 32 lower-case hex digits.
std::string transfer_id_text(const ByteArray<16>& id);

// ---- quiet settings held by the relay ---------------------------------------

struct QuietAxis {
  std::string_view name;
  std::span<const std::string_view> values;
};

// The fixed table: dm, invites, contacts, presence, with their values.
std::span<const QuietAxis> quiet_axes();
// Byte-exact check of one setting; refusals carry "invalid".
::tosk_protocol::Status check_quiet_setting(std::string_view axis, std::string_view value);

}  // namespace tosk_protocol::cmd
