#include "tosk_daemon/tunnel/relay_receipt.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/op_acks.h"
#include "tosk_daemon/state/utc_minute.h"
#include "tosk_daemon/tunnel/outgoing_dms.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace client = tosk_protocol::signaling::client;
namespace pl = tosk_protocol::wire::payloads;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;
using Clock = std::chrono::steady_clock;

namespace {

enum class Resent : std::uint8_t { sent, mailboxed, not_sent };

// One more sealed copy for each device the relay lists now, under the
// message's own time stamp.
rt::Task<Resent> send_again(StatePtr st, std::string nick, state::RelayedDm dm) {
  // Which device is a verified contact's is not known meanwhile: nothing is
  // sealed to whatever the relay lists.
  if (st->contacts_damage()) co_return Resent::not_sent;
  auto sealing = relay_seal::seal_dm_fan(st, nick, dm.text, dm.sent_ts);
  auto fan = co_await std::move(sealing);
  if (!fan) co_return Resent::not_sent;
  const bool offline = fan->presence == relay_seal::Presence::offline;
  auto relaying = relay_sealed(st, std::move(nick), std::move(*fan), std::move(dm));
  (void)co_await std::move(relaying);
  co_return offline ? Resent::mailboxed : Resent::sent;
}

// The day is over and no acknowledgement came: the user hears of it where
// they look for the conversation, with the message, and the file goes.
void give_up(DaemonState& st, const std::string& nick, std::size_t copies, state::RelayedDm dm) {
  const std::string who = tosk_protocol::escape_display(nick);
  const std::string written = state::utc_minute_text(dm.sent_ts);
  log::warn("a relayed direct message was never acknowledged; given up", {{"nick", nick}, {"copies", copies}});
  st.file_own_notice(
      nick, state::WireEvent(state::WireEvent::System{pl::SystemNotice{
                "dm_unacknowledged",
                fmt::format("your message to {}{} went through the relay {} time(s) and {}'s daemon never acknowledged "
                            "it — it may not have arrived; it is not sent again: \"{}\"",
                            who, written.empty() ? std::string() : ", written " + written + ",", copies, who,
                            tosk_protocol::escape_display(dm.text))}}));
  st.outgoing_dms.remove(dm.spool_key);
}

// Until the acknowledgement, or a stop: either ends the watch.
rt::Task<void> acked_or_stopping(StatePtr st, std::shared_ptr<rt::Latch> acked) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto acknowledged = acked->wait(st->executor);
  auto stopping = st->shutdown.wait(st->executor);
  (void)co_await (std::move(acknowledged) || std::move(stopping));
}

rt::Task<void> watch_receipt(StatePtr st, std::string nick, tosk_protocol::TimestampMs sent_ts,
                             std::shared_ptr<rt::Latch> acked) {
  const auto now_ms = tosk_protocol::now_ms();
  const auto age = std::chrono::milliseconds(now_ms - std::min(sent_ts, now_ms));
  const auto until = Clock::now() + std::max<Clock::duration>(receipt_limit - age, receipt_grace);
  std::size_t copies = 1;  // tried, the first included
  std::size_t sent = 1;    // of those, handed to the relay
  for (;;) {
    const auto wait = next_copy_after(copies);
    const auto next = wait ? std::min(Clock::now() + *wait, until) : until;
    // A stop leaves the file for the next start.
    auto waiting = acked_or_stopping(st, acked);
    if (co_await rt::with_timeout(std::move(waiting), next - Clock::now())) co_return;
    if (st->shutdown.fired()) co_return;
    auto dm = st->awaiting_receipt.find(nick, sent_ts);
    if (!dm) co_return;
    if (Clock::now() >= until) {
      if (auto taken = st->awaiting_receipt.take(nick, sent_ts)) give_up(*st, nick, sent, std::move(*taken));
      co_return;
    }
    auto sending = send_again(st, nick, std::move(*dm));
    const Resent resent = co_await std::move(sending);
    if (resent == Resent::mailboxed) co_return;
    // One that could not go now counts all the same: the waits grow.
    ++copies;
    sent += resent == Resent::sent;
    log::debug("relayed direct message sent again for want of an acknowledgement", {{"nick", nick}, {"copies", copies}});
  }
}

}  // namespace

std::optional<std::chrono::seconds> next_copy_after(std::size_t copies) {
  if (copies == 0 || copies >= receipt_copies) return std::nullopt;
  std::chrono::seconds wait = receipt_first_retry;
  for (std::size_t i = 1; i < copies && wait < receipt_retry_cap; ++i) wait *= 2;
  return std::min<std::chrono::seconds>(wait, receipt_retry_cap);
}

void await_receipt(StatePtr st, std::string nick, state::RelayedDm dm) {
  const tosk_protocol::TimestampMs sent_ts = dm.sent_ts;
  auto acked = st->awaiting_receipt.add(nick, std::move(dm));
  if (!acked) return;
  auto executor = st->executor;
  rt::spawn_detached(executor, watch_receipt(std::move(st), std::move(nick), sent_ts, std::move(acked)),
                     "watching a relayed direct message for its acknowledgement failed");
}

std::optional<state::RelayedDm> stop_awaiting(DaemonState& st, const std::string& nick,
                                              tosk_protocol::TimestampMs sent_ts) {
  return st.awaiting_receipt.take(nick, sent_ts);
}

rt::Task<std::shared_ptr<state::AckTally>> relay_sealed(StatePtr st, std::string nick, relay_seal::SealedFan fan,
                                                        state::RelayedDm dm) {
  const bool offline = fan.presence == relay_seal::Presence::offline;
  const tosk_protocol::TimestampMs sent_ts = dm.sent_ts;
  const std::string key = dm.spool_key;
  // Waiting before its copies go: an acknowledgement cannot beat it.
  if (!offline) await_receipt(st, nick, std::move(dm));
  std::vector<tosk_protocol::signaling::ClientMsg> msgs;
  for (auto& [device, sealed] : fan.envelopes) msgs.emplace_back(client::RelayDmToDevice{nick, device, std::move(sealed)});
  auto queuing = state::enqueue_all_acked(st, std::move(msgs));
  auto tally = co_await std::move(queuing);
  if (offline) {
    // The mailbox keeps it until their device filed it: the file goes once
    // the relay has it, and nothing more is sent.
    (void)stop_awaiting(*st, nick, sent_ts);
    outgoing::retire_when_answered(st, tally, key);
  }
  co_return tally;
}

}  // namespace tosk_daemon::tunnel
