#include "tosk_daemon/tunnel/outgoing_dms.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/relay/unsent_dms.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_daemon/tunnel/awaiting_ack.h"
#include "tosk_daemon/tunnel/relay_receipt.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::outgoing {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
namespace pl = tosk_protocol::wire::payloads;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;
using namespace std::chrono_literals;

namespace {

// Past this the watch gives up; the file stays and the message goes again
// at the next start.
constexpr auto outgoing_answer_watch = std::chrono::minutes(10);
constexpr auto outgoing_relay_wait = std::chrono::minutes(1);
constexpr auto outgoing_poll = 20ms;

// Removes the file once the relay has answered every copy. Each answer takes
// its operation out of the pending ones, so that is what is watched: the
// sender's own wait may have taken an answer from its channel already. A
// stop does not end the watch: the flush at a stop waits for these very
// answers, and the runtime's end drops whatever still waits.
rt::Task<void> watch_answers(StatePtr st, std::shared_ptr<state::AckTally> tally, std::string key) {
  const auto until = std::chrono::steady_clock::now() + outgoing_answer_watch;
  const auto unanswered = [&] {
    return std::any_of(tally->ops.begin(), tally->ops.end(),
                       [&](const state::AckedOp& o) { return st->pending_ops.contains(o.op.value); });
  };
  while (unanswered()) {
    if (std::chrono::steady_clock::now() > until) co_return;
    if (!co_await rt::sleep_for(outgoing_poll)) co_return;
  }
  st->outgoing_dms.remove(key);
}

void notice(DaemonState& st, std::string code, std::string text) {
  st.publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

rt::Task<void> wait_for_relay(StatePtr st, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!co_await st->relay_connected()) {
    if (std::chrono::steady_clock::now() > until || st->shutdown.fired()) co_return;
    if (!co_await rt::sleep_for(100ms)) co_return;
  }
}

// Relaying off: the message waits for a tunnel as a fresh send would, and
// for the peer's acknowledgement.
rt::Task<void> resend_direct(StatePtr st, dm_spool::SpooledDm dm) {
  const std::uint64_t msg_id = st->next_msg_id.fetch_add(1, std::memory_order_relaxed);
  tosk_protocol::peer::PeerMessage chat(
      tosk_protocol::peer::msg::Chat{tosk_protocol::peer::WireRoom{}, dm.text, dm.ts, msg_id});
  auto handing = tunnel::hand_to_tunnel(st, dm.nick, std::move(chat),
                                        state::PendingDm{msg_id, dm.text, dm.ts, dm.key}, true,
                                        std::chrono::steady_clock::now());
  const tunnel::HandOff handed = co_await std::move(handing);
  if (handed.out == transport::sent_live || handed.out == transport::queued_for_tunnel) co_return;
  tunnel::hold_for_next_tunnel(*st, dm.nick, state::PendingDm{msg_id, dm.text, dm.ts, dm.key});
  notice(*st, "dm_not_sent",
         fmt::format("dm to {} left on its way by the last stop is not sent yet: {} cannot be reached directly "
                     "(DM relay is off); kept for the next tunnel to {}",
                     dm.nick, dm.nick, dm.nick));
}

rt::Task<void> resend_one(StatePtr st, dm_spool::SpooledDm dm) {
  if (!st->cfg().dm_relay) {
    auto direct = resend_direct(st, std::move(dm));
    co_await std::move(direct);
    co_return;
  }
  auto sealing = relay_seal::seal_dm_fan(st, dm.nick, dm.text, dm.ts);
  auto fan = co_await std::move(sealing);
  if (!fan) {
    // It stays on disk for the next start, and waits for the next tunnel,
    // rather than being lost.
    const std::uint64_t msg_id = st->next_msg_id.fetch_add(1, std::memory_order_relaxed);
    tunnel::hold_for_next_tunnel(*st, dm.nick, state::PendingDm{msg_id, dm.text, dm.ts, dm.key});
    if (fan.error() == relay_seal::SealError::GrantRejected) {
      notice(*st, "dm_not_sent",
             fmt::format("dm to {} left on its way by the last stop is not sent yet: the relay offered a prekey "
                         "bundle that is not signed by their device's key; kept for the next tunnel to {} or the "
                         "next start",
                         dm.nick, dm.nick));
      co_return;
    }
    log::warn("a direct message left from the last run has no key to seal for; kept for the next start",
              {{"nick", dm.nick}});
    co_return;
  }
  const std::uint64_t msg_id = st->next_msg_id.fetch_add(1, std::memory_order_relaxed);
  const std::string nick = dm.nick;
  auto relaying =
      tunnel::relay_sealed(st, nick, std::move(*fan), state::RelayedDm{msg_id, std::move(dm.text), dm.ts, std::move(dm.key)});
  (void)co_await std::move(relaying);
  notice(*st, "dm_relayed",
         fmt::format("dm to {} left on its way by the last stop was sent via the relay (sealed end-to-end)", nick));
}

rt::Task<void> relay_all_waiting(StatePtr st) {
  // Behind an attempt or unacknowledged in a tunnel: the relay carries them,
  // and they stay on disk until their recipients acknowledge them. What is
  // held (relaying off, or nothing to seal for) stays on disk too.
  std::vector<std::shared_ptr<state::AckTally>> tallies;
  for (const auto& nick : st->unacked_dms.nicks()) {
    auto relaying = tunnel::relay_pending_dms(st, nick);
    auto relayed = co_await std::move(relaying);
    if (relayed) tallies.insert(tallies.end(), relayed->tallies.begin(), relayed->tallies.end());
  }
  // The relay has them once it answered each copy.
  const auto unanswered = [&] {
    return std::any_of(tallies.begin(), tallies.end(), [&](const auto& tally) {
      return std::any_of(tally->ops.begin(), tally->ops.end(),
                         [&](const state::AckedOp& o) { return st->pending_ops.contains(o.op.value); });
    });
  };
  while (unanswered()) {
    if (!co_await rt::sleep_for(outgoing_poll)) co_return;
  }
}

}  // namespace

std::string keep(DaemonState& st, const std::string& nick, const std::string& text, tosk_protocol::TimestampMs ts) {
  auto key = st.outgoing_dms.put(nick, text, ts);
  if (key) return std::move(*key);
  log::warn("could not keep an outgoing direct message on disk; a crash before it is sent would lose it",
            {{"error", key.error().message()}});
  return {};
}

void retire_when_answered(StatePtr st, std::shared_ptr<state::AckTally> tally, std::string key) {
  if (key.empty()) return;
  if (tally->done()) {
    st->outgoing_dms.remove(key);
    return;
  }
  auto executor = st->executor;
  rt::spawn_detached(executor, watch_answers(std::move(st), std::move(tally), std::move(key)),
                     "watching a relayed direct message failed");
}

namespace {

// While contacts.dat cannot be used, which device is a contact's verified
// one is not known, and a message sealed now could go to any device the
// relay lists: the messages stay on disk, for the first start after the
// file is repaired or moved away. The user hears of them in each
// recipient's conversation, where `tosk wait` and the inbox show it.
rt::Task<void> hold_while_contacts_damaged(StatePtr st, std::vector<dm_spool::SpooledDm> waiting) {
  std::map<std::string, std::size_t> per_nick;
  for (const auto& dm : waiting) {
    st->outgoing_dms.release(dm.key);
    ++per_nick[dm.nick];
  }
  log::error("direct messages left on their way are kept on disk, not sent, while contacts.dat cannot be used",
             {{"count", waiting.size()}});
  auto nick_known = wait_for_own_nick(st);
  co_await std::move(nick_known);
  for (const auto& [nick, count] : per_nick) {
    st->file_own_notice(
        nick, state::WireEvent(state::WireEvent::System{pl::SystemNotice{
                  "dm_held",
                  fmt::format("{} direct message(s) to {} left on their way by the last run are kept on disk and not "
                              "sent while the contact list cannot be used; they go at the first start after it is "
                              "repaired or moved away",
                              count, tosk_protocol::escape_display(nick))}}));
  }
}

rt::Task<rt::TaskKind> resend_loaded(StatePtr st, std::vector<dm_spool::SpooledDm> waiting) {
  const auto kind = rt::TaskKind::one_shot("resend_outgoing_dms");
  if (waiting.empty()) co_return kind;
  if (st->contacts_damage()) {
    auto holding = hold_while_contacts_damaged(st, std::move(waiting));
    co_await std::move(holding);
    co_return kind;
  }
  log::info("sending direct messages the last run left on their way", {{"count", waiting.size()}});
  auto connecting = wait_for_relay(st, outgoing_relay_wait);
  co_await std::move(connecting);
  for (auto& dm : waiting) {
    if (st->shutdown.fired()) break;
    auto sending = resend_one(st, std::move(dm));
    co_await std::move(sending);
  }
  co_return kind;
}

}  // namespace

rt::Task<rt::TaskKind> resend_left_behind(StatePtr st) {
  // Read now, not when the task first runs: a message sent in between has
  // its own sender and must not go twice.
  auto waiting = st->outgoing_dms.load();
  return resend_loaded(std::move(st), std::move(waiting));
}

rt::Task<void> flush_on_stop(StatePtr st, std::chrono::steady_clock::duration limit) {
  if (st->unacked_dms.nicks().empty()) co_return;
  if (!co_await st->relay_connected()) {
    log::info("relay down at stop; direct messages on their way stay on disk for the next start",
              {{"count", st->outgoing_dms.on_their_way()}});
    co_return;
  }
  auto flushing = relay_all_waiting(st);
  (void)co_await rt::with_timeout(std::move(flushing), limit);
  if (const std::size_t left = st->outgoing_dms.on_their_way(); left > 0) {
    log::info("direct messages still on their way at stop stay on disk for the next start", {{"count", left}});
  }
}

}  // namespace tosk_daemon::outgoing
