// The file transfer commands: `file_send` (over a live tunnel, else sealed
// whole through the relay and answered once the relay has it; refused with
// "contacts_damaged" while the contact list cannot be used), `file_list`
// (with the files sent that failed), `file_accept` (answered once the
// sender answered, accept_answer.h), `file_reject` and `file_cancel` over
// the transfer table, and `net_diag`. Each handler takes its record out of
// the table in one atomic step, so two commands on one id never both act on
// it. File work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/event_payloads.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::FileSend cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::FileList cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::FileAccept cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::FileReject cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::FileCancel cmd);
// Without a tunnel manager: "p2p_unavailable" at once.
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::NetDiag cmd);

namespace files {

// Exactly 32 hex digits, either case; "bad_id" otherwise.
std::expected<state::transfers::TransferId, cmd::CmdErr> parse_transfer_id(std::string_view text);

// The state of a file sent that ended without reaching the peer.
inline constexpr std::string_view failed_state_text = "failed";

// One summary per record, in the table's order, then one per failed send
// (state "failed"), oldest first.
std::vector<tosk_protocol::wire::payloads::TransferSummary> list(const state::DaemonState& st);

// One message of a file exchange, over the tunnel to `key` (or queued
// behind an attempt, started when none is under way); false without
// tunnels or when no tunnel toward `key` can be tried.
rt::Task<bool> to_tunnel(std::shared_ptr<state::DaemonState> st, tosk_protocol::PeerKey key,
                                       std::string nick, tosk_protocol::peer::PeerMessage msg);

// The tunnel offer of `file_send`: hashes the file, records it as sending
// and hands the offer to the tunnel slot.
rt::Task<dispatch::Outcome> tunnel_offer(std::shared_ptr<state::DaemonState> st, std::string nick,
                                         std::filesystem::path path);

}  // namespace files
}  // namespace tosk_daemon::handlers
