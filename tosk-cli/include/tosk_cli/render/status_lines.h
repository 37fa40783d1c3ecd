// Human lines of `tosk status`, `tosk snapshot` and the dashboard of a bare
// `tosk`, and the two one-line delivery texts other views reuse. Pure
// builders over decoded replies: they never fail, a reply of another kind
// gives its fixed fallback, and every outside value is escaped for the
// terminal. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/records_focus.h"
#include "tosk_protocol/records_status.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::render {

using Lines = std::vector<std::string>;

// "focus: room {}", "focus: peer {}" (the room wins) or "focus: (none)".
std::string format_focus(const std::optional<tosk_protocol::FocusTarget>& focus);

// Decimal digits, or "—" when absent.
std::string format_flux_opt(const std::optional<tosk_protocol::u128>& flux);

// "delivered to {} peer(s)", or the sentence for nobody at all.
std::string format_delivered(std::uint64_t peers);

// The outcome of a send toward peers: not sent, queued until the peer's
// daemon acknowledges it, or sent (a room line, which nobody acknowledges).
std::string format_p2p_handoff(std::uint64_t peers, bool tunnel_pending);
// A direct message over a tunnel whose recipient's daemon acknowledged it:
// it was filed there.
std::string format_acknowledged(std::uint64_t peers);

// "unexpected response" unless the reply is a status.
Lines status_lines(const tosk_protocol::CmdResponse& reply);

Lines snapshot_lines(const tosk_protocol::SnapshotResponse& snapshot);

// `board_lines` are display text the caller made with the shared formatter
// (already escaped), shown indented.
Lines dashboard_online(std::string_view nick, const tosk_protocol::CmdResponse& status,
                       const tosk_protocol::CmdResponse& rooms, const Lines& board_lines);

// Four lines for when no daemon answers.
Lines dashboard_offline(std::string_view nick);

}  // namespace tosk_cli::render
