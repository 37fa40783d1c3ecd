/*
 * Reports direct messages that the outgoing store marks damaged, once per call. The damaged set is
 * taken first, and the task returns at once when it is empty. Otherwise `wait_for_own_nick` polls
 * every 100 ms until a nick appears, `unsent_nick_wait` passes, shutdown fires or a sleep is cut
 * short.
 */
#include "tosk_daemon/relay/unsent_dms.h"

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::outgoing {

rt::Task<rt::TaskKind> announce_unsent(std::shared_ptr<state::DaemonState> st) {
  using namespace std::chrono_literals;
  const auto kind = rt::TaskKind::one_shot("announce_unsent_dms");
  auto damaged = st->outgoing_dms.take_damaged();
  if (damaged.empty()) co_return kind;
  // Filed under the nick's inbox, so it waits for the nick.
  auto waiting = wait_for_own_nick(st);
  co_await std::move(waiting);
  // The notes go out even when the wait ended without a nick.
  for (const auto& d : damaged) st->note_unsent_dm(d);
  co_return kind;
}

rt::Task<void> wait_for_own_nick(std::shared_ptr<state::DaemonState> st) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + unsent_nick_wait;
  while (!st->nick() && std::chrono::steady_clock::now() < until && !st->shutdown.fired()) {
    if (!co_await rt::sleep_for(100ms)) break;
  }
}

}  // namespace tosk_daemon::outgoing
