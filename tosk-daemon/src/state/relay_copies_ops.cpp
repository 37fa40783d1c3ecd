// The daemon-state side of the relay's answers that name no operation: a
// copy kept in a mailbox, announced by nick, and a full mailbox refused with
// a bare error.
#include <fmt/format.h>

#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::state {

void DaemonState::resolve_dm_mailboxed(const std::string& nick, std::int64_t mailbox_id) {
  if (relay_copies.mailboxed(nick, mailbox_id)) return;
  publish_own(WireEvent(WireEvent::System{tosk_protocol::wire::payloads::SystemNotice{
      "dm_mailboxed",
      fmt::format("{} is offline — message queued at the relay, delivers when they return", nick)}}));
}

rt::Task<void> DaemonState::refuse_unnamed_copy(cmd::CmdErr err) {
  const auto op = relay_copies.refused_unnamed(std::move(err));
  // The relay will not answer it: left queued it would go again after every
  // reconnect, behind the copies its sender sends on its own.
  if (op) co_await ack_op(*op);
}

}  // namespace tosk_daemon::state
