// The messages a stop or a crash left on disk, driven again at start, and
// the stop's flush of what waits for a tunnel.
#include <fmt/format.h>

#include <map>

#include "driver.h"
#include "tosk_daemon/relay/unsent_dms.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::outgoing {

namespace log = tosk_protocol::log;
namespace pl = tosk_protocol::wire::payloads;
using StatePtr = std::shared_ptr<state::DaemonState>;
using namespace std::chrono_literals;

namespace {

constexpr auto outgoing_relay_wait = 1min;
// How long one message's first move may hold up the next one's: its seal
// (a whois) and its copies being queued.
constexpr auto first_move_wait = 15s;

rt::Task<void> wait_for_relay(StatePtr st, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!co_await st->relay_connected()) {
    if (Clock::now() > until || st->shutdown.fired()) co_return;
    if (!co_await rt::sleep_for(100ms)) co_return;
  }
}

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

// One message from disk, its envelopes as kept, driven again; returns once
// its first move is made.
rt::Task<void> drive_again(StatePtr st, dm_spool::SpooledDm dm) {
  auto m = std::make_shared<state::OutgoingDm>(st->executor, dm.nick, dm.text, dm.ts);
  m->fields.file = dm.key;
  // Kept envelopes went, or may have, in the last run: their devices'
  // acknowledgements name them from now on.
  for (auto& c : dm.copies) m->fields.copies.push_back(state::SealedCopy{c.device, std::move(c.sealed), true});
  if (!st->outgoing.add(m)) {
    log::warn("a direct message on disk is on its way already; left to it", {{"nick", dm.nick}});
    co_return;
  }
  auto [tx, rx] = rt::Oneshot<Answer>::make(st->executor);
  rt::spawn_detached(st->executor,
                     detail::drive(st, m, detail::Driver::Origin::left_behind, std::move(tx), Clock::now(),
                                   relay_answer_wait),
                     "driving a direct message left behind failed");
  auto moved = rx.recv();
  (void)co_await rt::with_timeout(std::move(moved), first_move_wait);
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
  // One after the other, in the order they were written.
  for (auto& dm : waiting) {
    if (st->shutdown.fired()) break;
    auto driving = drive_again(st, std::move(dm));
    co_await std::move(driving);
  }
  co_return kind;
}

}  // namespace

rt::Task<rt::TaskKind> resend_left_behind(StatePtr st) {
  // Read now, not when the task first runs: a message sent in between has
  // its own driver and must not go twice.
  auto waiting = st->outgoing_dms.load();
  return resend_loaded(std::move(st), std::move(waiting));
}

rt::Task<void> flush_on_stop(StatePtr st, Clock::duration limit) {
  if (st->outgoing.size() == 0) co_return;
  if (!co_await st->relay_connected()) {
    log::info("relay down at stop; direct messages on their way stay on disk for the next start",
              {{"count", st->outgoing_dms.on_their_way()}});
    co_return;
  }
  (void)st->outgoing.notify_all(state::OutgoingEvent::flush, state::OutgoingStage::tunnel);
  const auto until = Clock::now() + limit;
  while (st->outgoing.flushing() > 0 && Clock::now() < until) {
    if (!co_await rt::sleep_for(20ms)) break;
  }
  if (const std::size_t left = st->outgoing_dms.on_their_way(); left > 0) {
    log::info("direct messages still on their way at stop stay on disk for the next start", {{"count", left}});
  }
}

}  // namespace tosk_daemon::outgoing
