#include "tosk_daemon/tunnel/awaiting_ack.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <exception>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/op_acks.h"
#include "tosk_daemon/tunnel/outgoing_dms.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace pl = tosk_protocol::wire::payloads;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;

namespace {

// An attempt toward the nick's key is still setting its tunnel up: its end
// (the tunnel up, a close, the sweeper's give-up) decides for the messages
// behind it.
bool attempt_under_way(const DaemonState& st, const std::string& nick) {
  const auto key = st.peer_key_for_nick(nick);
  auto tunnels = st.tunnels.get();
  if (!key || !tunnels) return false;
  return (*tunnels)->establishing.contains(*key) && !(*tunnels)->transport->has_session(*key);
}

void notice(DaemonState& st, std::string code, std::string text) {
  st.publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

// Until the peer acknowledges the message, or someone else takes it out.
// Every `ack_limit` without an acknowledgement it looks again: with no
// attempt under way the tunnel had its chance, and the message goes through
// the relay. A stop leaves it to the stop's flush.
rt::Task<void> watch(StatePtr st, std::string nick, std::uint64_t msg_id, std::shared_ptr<rt::Latch> acked) {
  do {
    auto waiting = acked->wait(st->executor);
    if (co_await rt::with_timeout(std::move(waiting), ack_limit)) co_return;
    if (st->shutdown.fired() || !st->unacked_dms.holds(nick, msg_id)) co_return;
  } while (attempt_under_way(*st, nick));
  auto dm = st->unacked_dms.take(nick, msg_id);
  if (!dm) co_return;
  std::vector<state::PendingDm> taken;
  taken.push_back(std::move(*dm));
  auto relaying = relay_taken_dms(st, nick, std::move(taken));
  const RelayedDms relayed = co_await std::move(relaying);
  if (relayed.count > 0) {
    notice(*st, "dm_relayed",
           fmt::format("{} did not acknowledge a message over the direct tunnel within {} s; it was sent over the "
                       "relay instead (sealed end-to-end)",
                       nick, ack_limit.count()));
  } else if (relayed.dropped > 0) {
    notice(*st, "dm_not_sent",
           fmt::format("dm to {} was NOT delivered: no acknowledgement over the direct tunnel within {} s{}", nick,
                       ack_limit.count(), relayed.off ? " and DM relay is off" : ", and nothing could be sealed"));
  }
}

void start_watch(StatePtr st, std::string nick, std::uint64_t msg_id, std::shared_ptr<rt::Latch> acked) {
  auto executor = st->executor;
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        watch(std::move(st), std::move(nick), msg_id, std::move(acked)),
                        [](std::exception_ptr ex) {
                          if (ex) log::error("watching a direct message for its acknowledgement failed",
                                             {{"fault", "invariant"}});
                        });
}

}  // namespace

rt::Task<HandOff> hand_to_tunnel(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage chat,
                                 state::PendingDm dm, bool queue) {
  const std::uint64_t msg_id = dm.msg_id;
  HandOff out;
  out.acked = st->unacked_dms.add(nick, std::move(dm));
  auto delivering = transport::deliver_to_with(st, nick, std::move(chat), false, queue);
  out.out = co_await std::move(delivering);
  if (out.out != transport::sent_live && out.out != transport::queued_for_tunnel) {
    if (!st->unacked_dms.take(nick, msg_id)) out.out = transport::queued_for_tunnel;
    co_return out;
  }
  start_watch(st, nick, msg_id, out.acked);
  co_return out;
}

rt::Task<bool> acked_within(StatePtr st, std::shared_ptr<rt::Latch> acked, std::chrono::steady_clock::duration limit) {
  auto waiting = acked->wait(st->executor);
  co_return co_await rt::with_timeout(std::move(waiting), limit);
}

rt::Task<RelayedDms> relay_taken_dms(StatePtr st, std::string nick, std::vector<state::PendingDm> dms) {
  RelayedDms out;
  if (!st->cfg().dm_relay) {
    out.off = true;
    out.dropped = dms.size();
    for (const auto& dm : dms) st->outgoing_dms.remove(dm.spool_key);
    co_return out;
  }
  for (auto& dm : dms) {
    // Sealed afresh for every device the relay lists now, one message per
    // device; the waiting id is not carried over, the time stamp is, so a
    // copy the tunnel delivered after all is filed as the same message.
    std::optional<tosk_protocol::TimestampMs> ts;
    if (dm.sent_ts != 0) ts = dm.sent_ts;
    auto sealing = relay_seal::seal_dm_fan(st, nick, dm.text, ts);
    auto fan = co_await std::move(sealing);
    if (!fan) {
      log::warn("waiting direct message not relayed: nothing could be sealed for the relay", {{"nick", nick}});
      st->outgoing_dms.remove(dm.spool_key);
      ++out.dropped;
      continue;
    }
    std::vector<tosk_protocol::signaling::ClientMsg> msgs;
    for (auto& [device, sealed] : fan->envelopes) {
      msgs.emplace_back(tosk_protocol::signaling::client::RelayDmToDevice{nick, device, std::move(sealed)});
    }
    // On disk until the relay has answered every copy.
    auto queuing = state::enqueue_all_acked(st, std::move(msgs));
    auto tally = co_await std::move(queuing);
    outgoing::retire_when_answered(st, std::move(tally), dm.spool_key);
    ++out.count;
  }
  co_return out;
}

rt::Task<std::optional<RelayedDms>> relay_pending_dms(StatePtr st, std::string nick) {
  auto waiting = st->unacked_dms.take_all(nick);
  if (waiting.empty()) co_return std::nullopt;
  auto relaying = relay_taken_dms(st, nick, std::move(waiting));
  co_return co_await std::move(relaying);
}

}  // namespace tosk_daemon::tunnel
