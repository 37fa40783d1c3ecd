// Human lines of `tosk claim`, `tosk claims`, `tosk quiet` and `tosk whois`.
// Claim lines take "now" from the caller, read once per command, so every
// line of one reply counts down from the same instant. Pure apart from
// `now_secs`; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/records_quiet.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::claim {

// The current Unix time in whole seconds.
std::int64_t now_secs();

// What is left until `expiry`: "expired", "{}s", "{}m[{}s]" or "{}h[{}m]".
std::string remaining(std::int64_t expiry, std::int64_t now);

// No lines for another reply.
std::vector<std::string> claim_lines(const tosk_protocol::CmdResponse& reply, std::int64_t now);
std::vector<std::string> claims_lines(const tosk_protocol::CmdResponse& reply, std::int64_t now);

}  // namespace tosk_cli::claim

namespace tosk_cli::quiet {

// "{nick}  dm={} invites={} contacts={} presence={}".
std::string nick_lines(const tosk_protocol::NickQuiet& entry);

// No lines for another reply.
std::vector<std::string> quiet_lines(const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::quiet

namespace tosk_cli::whoami {

// "{nick}: online|offline[ (last seen {})] key {short}|key (no live session
// key)[ — {n} device(s)]".
std::string whois_line(std::string_view nick, bool online, std::int64_t last_seen,
                       const std::optional<std::string>& peer_key, std::span<const std::string> device_keys);

}  // namespace tosk_cli::whoami
