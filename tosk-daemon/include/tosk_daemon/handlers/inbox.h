// Handlers of the commands that read what the daemon received: `inbox` (the
// newest chat line of each conversation, from the in-memory backlog),
// `inbox_list` (unread counts per conversation, or one conversation's
// messages, from the durable inbox), `inbox_ack` (moves a reader's cursor)
// and `recv` (the next records after a cursor, optionally waiting for them).
//
// Readers are named by a consumer label ("default" when a command names
// none), each with its own cursor in the inbox store; only `inbox_ack` and
// `recv` with `ack` move one. Each handler fetches the current partition per
// command and holds no lock while `recv` waits; many may run at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/inbox.h"
#include "tosk_protocol/records_inbox.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Inbox);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::InboxList cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::InboxAck cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::InboxMark cmd);
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Recv cmd);

namespace ui {

// The client's view of one stored record.
tosk_protocol::InboxMessage to_inbox_message(const tosk_protocol::InboxRecord& record);

// True when `filter` keeps the record: ForMe needs the addressed or the
// mention flag, Dm a direct conversation, Board a cohort board.
bool recv_keeps(tosk_protocol::cmd::RecvFilter filter, const tosk_protocol::InboxRecord& record);

// The known conversation a typed target names. A target that is not known
// itself may name the one known conversation whose key, with or without its
// "@", begins with it ("al" for "@alice", "rdz" for the one "rdz_…" room);
// with none or several it stays as typed. Numbered conversations (threads,
// rooms, cohorts) match only whole: "#1" is not "#12".
tosk_protocol::Convo resolve_target(std::span<const tosk_protocol::Convo> known,
                                    const tosk_protocol::Convo& typed);

// The four commands on the state. `inbox_list` answers even without an
// inbox store; the others then fail with "inbox_unavailable".
tosk_protocol::resp::Inbox inbox(const state::DaemonState& st);
tosk_protocol::resp::InboxList inbox_list(state::DaemonState& st, const c::InboxList& cmd);
std::expected<tosk_protocol::resp::InboxAcked, cmd::CmdErr> inbox_ack(state::DaemonState& st,
                                                                      const c::InboxAck& cmd);
// Marks one conversation read through a seq for the consumer (see `InboxMark`).
std::expected<tosk_protocol::resp::InboxAcked, cmd::CmdErr> inbox_mark(state::DaemonState& st,
                                                                       const c::InboxMark& cmd);
// A waiting `recv` looks this often whether the current nick now files into
// another partition (sign-in or a changed nick mid-wait) and follows it, with
// that partition's cursor unless the command gave one.
inline constexpr std::chrono::milliseconds partition_recheck{500};
rt::Task<std::expected<tosk_protocol::resp::Recv, cmd::CmdErr>> recv(std::shared_ptr<state::DaemonState> st,
                                                                    c::Recv cmd);

}  // namespace ui
}  // namespace tosk_daemon::handlers
