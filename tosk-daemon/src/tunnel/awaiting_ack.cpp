#include "tosk_daemon/tunnel/awaiting_ack.h"

#include <fmt/format.h>

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/op_acks.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_daemon/tunnel/relay_receipt.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace pl = tosk_protocol::wire::payloads;
using state::DaemonState;
using StatePtr = std::shared_ptr<DaemonState>;

namespace {

// A session with the nick's key is up now.
bool session_live(const DaemonState& st, const std::string& nick) {
  const auto key = st.peer_key_for_nick(nick);
  auto tunnels = st.tunnels.get();
  if (!key || !tunnels) return false;
  return (*tunnels)->transport->has_session(*key);
}

// The message waits, not held, as the entry this watch was started for: one
// taken back and kept again under its id is not this watch's.
bool still_watched(const DaemonState& st, const std::string& nick, std::uint64_t msg_id,
                   const std::shared_ptr<rt::Latch>& acked) {
  const auto dm = st.unacked_dms.find(nick, msg_id);
  return dm && !dm->held && dm->acked == acked;
}

void notice(DaemonState& st, std::string code, std::string text) {
  st.publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

rt::Task<void> relay_one_late(StatePtr st, std::string nick, state::PendingDm dm) {
  std::vector<state::PendingDm> taken;
  taken.push_back(std::move(dm));
  auto relaying = relay_taken_dms(st, nick, std::move(taken));
  const RelayedDms relayed = co_await std::move(relaying);
  tell_relayed(*st, nick,
               fmt::format("{} did not acknowledge a message over the direct tunnel within {} s", nick,
                           ack_limit.count()),
               relayed);
}

// The tunnel had its chance and no session is up: relaying on, the peer
// counts as unreachable and everything waiting for it goes through the
// relay; relaying off, the message is held for the next tunnel.
void no_tunnel_came(const StatePtr& st, const std::string& nick, std::uint64_t msg_id,
                    std::chrono::seconds waited) {
  const std::string what = fmt::format("no direct tunnel to {} carried a message within {} s", nick, waited.count());
  if (!st->cfg().dm_relay) {
    if (st->unacked_dms.hold(nick, msg_id)) tell_relayed(*st, nick, what, RelayedDms{.off = true, .held = 1});
    return;
  }
  if (const auto key = st->peer_key_for_nick(nick)) mark_unreachable(*st, *key);
  relay_waiting_later(st, nick, [nick, what](DaemonState& s, const std::optional<RelayedDms>& r) {
    tell_relayed(s, nick, what, r);
  });
}

// Hands the waiting message to the live session once more, under its own
// id and time stamp: a peer that could not file it (a full disk) files it
// now, one that had it files it once and acknowledges again.
rt::Task<void> offer_again(StatePtr st, std::string nick, std::uint64_t msg_id) {
  const auto dm = st->unacked_dms.find(nick, msg_id);
  if (!dm) co_return;
  tosk_protocol::peer::PeerMessage chat(
      tosk_protocol::peer::msg::Chat{tosk_protocol::peer::WireRoom{}, dm->text, dm->sent_ts, msg_id});
  auto sending = transport::deliver_to_with(st, std::move(nick), std::move(chat), true, false);
  (void)co_await std::move(sending);
}

// Until the peer acknowledges the message, or someone else takes it out.
// Both clocks run from the send, however long gathering our own candidates
// or the offer took: by `tunnel_up_limit` a session must be up, by
// `ack_limit` the peer must have acknowledged. Without a session at either
// point the tunnel has failed (`no_tunnel_came`); with one at `ack_limit`,
// relaying on, the message alone goes through the relay, and relaying off
// it is offered again over the session, on a backoff up to `reoffer_cap`,
// as long as the session lives (a close holds it, and says so); the user
// hears once that it waits. A stop leaves it to the stop's flush.
rt::Task<void> watch(StatePtr st, std::string nick, std::uint64_t msg_id, std::shared_ptr<rt::Latch> acked,
                     std::chrono::steady_clock::time_point sent_at) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point until = sent_at + tunnel_up_limit;
  std::chrono::seconds waited = tunnel_up_limit;
  Clock::duration reoffer = ack_limit;
  bool told = false;
  for (;;) {
    auto waiting = acked->wait(st->executor);
    const Clock::duration left = std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero());
    if (co_await rt::with_timeout(std::move(waiting), left)) co_return;
    if (st->shutdown.fired() || !still_watched(*st, nick, msg_id, acked)) co_return;
    if (!session_live(*st, nick)) {
      no_tunnel_came(st, nick, msg_id, waited);
      co_return;
    }
    if (waited < ack_limit) {
      waited = ack_limit;
      until = sent_at + ack_limit;
      continue;
    }
    if (st->cfg().dm_relay) break;
    if (!told) {
      told = true;
      notice(*st, "dm_unacknowledged",
             fmt::format("{} has not acknowledged a message over the direct tunnel within {} s; it is kept and "
                         "offered again while the tunnel lasts (DM relay is off)",
                         nick, ack_limit.count()));
    }
    auto offering = offer_again(st, nick, msg_id);
    co_await std::move(offering);
    until = Clock::now() + reoffer;
    reoffer = std::min<Clock::duration>(reoffer * 2, reoffer_cap);
  }
  auto dm = st->unacked_dms.take(nick, msg_id);
  if (!dm) co_return;
  auto relaying = relay_one_late(st, nick, std::move(*dm));
  co_await std::move(relaying);
}

void start_watch(StatePtr st, std::string nick, std::uint64_t msg_id, std::shared_ptr<rt::Latch> acked,
                 std::chrono::steady_clock::time_point sent_at) {
  rt::spawn_detached(st->executor, watch(st, std::move(nick), msg_id, std::move(acked), sent_at),
                 "watching a direct message for its acknowledgement failed");
}

// A background try at a tunnel for a nick that goes relay first: the
// payload is not queued (the relay carries the message), the attempt is
// only there for the messages after it.
rt::Task<void> retry_tunnel(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage chat) {
  auto trying = transport::deliver_to_with(st, std::move(nick), std::move(chat), true, false);
  (void)co_await std::move(trying);
}

// Hands the held messages of `nick` to the live tunnel again, each under its
// own id and time stamp (a peer that had it files it once), and watches
// them; one the tunnel does not take stays held.
rt::Task<void> resend_held(StatePtr st, std::string nick) {
  for (auto& dm : st->unacked_dms.release_held(nick)) {
    tosk_protocol::peer::PeerMessage chat(
        tosk_protocol::peer::msg::Chat{tosk_protocol::peer::WireRoom{}, dm.text, dm.sent_ts, dm.msg_id});
    auto sending = transport::deliver_to_with(st, nick, std::move(chat), true, false);
    const transport::Outcome out = co_await std::move(sending);
    if (out == transport::sent_live) {
      start_watch(st, nick, dm.msg_id, dm.acked, std::chrono::steady_clock::now());
    } else {
      (void)st->unacked_dms.hold(nick, dm.msg_id);
    }
  }
}

}  // namespace

bool relay_first(const DaemonState& st, const std::string& nick) {
  if (!st.cfg().dm_relay) return false;
  const auto key = st.peer_key_for_nick(nick);
  return key && st.direct_unreachable.remembered(*key);
}

void mark_unreachable(DaemonState& st, const tosk_protocol::PeerKey& key) { st.direct_unreachable.mark(key); }

void hold_for_next_tunnel(DaemonState& st, const std::string& nick, state::PendingDm dm) {
  dm.held = true;
  (void)st.unacked_dms.add(nick, std::move(dm));
}

void tunnel_up_for(StatePtr st, tosk_protocol::PeerKey key) {
  st->direct_unreachable.forget(key);
  for (const auto& nick : st->unacked_dms.nicks()) {
    if (st->peer_key_for_nick(nick) != key) continue;
    rt::spawn_detached(st->executor, resend_held(st, nick), "handing held direct messages to a tunnel failed");
  }
}

rt::Task<HandOff> hand_to_tunnel(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage chat,
                                 state::PendingDm dm, bool queue, std::chrono::steady_clock::time_point sent_at) {
  HandOff out;
  if (relay_first(*st, nick)) {
    const auto key = st->peer_key_for_nick(nick);
    if (key && st->direct_unreachable.claim_retry(*key)) {
      rt::spawn_detached(st->executor, retry_tunnel(st, nick, std::move(chat)), "retrying a direct tunnel failed");
    }
    co_return out;
  }
  const std::uint64_t msg_id = dm.msg_id;
  out.acked = st->unacked_dms.add(nick, std::move(dm));
  // Watched before the hand-off: gathering our own candidates (a STUN
  // server that does not answer, a slow resolver) must not hold back the
  // relay's turn.
  start_watch(st, nick, msg_id, out.acked, sent_at);
  auto delivering = transport::deliver_to_with(st, nick, std::move(chat), false, queue);
  out.out = co_await std::move(delivering);
  if (out.out != transport::sent_live && out.out != transport::queued_for_tunnel) {
    if (!st->unacked_dms.take(nick, msg_id)) out.out = transport::queued_for_tunnel;
  }
  co_return out;
}

rt::Task<bool> acked_within(StatePtr st, std::shared_ptr<rt::Latch> acked, std::chrono::steady_clock::duration limit) {
  auto waiting = acked->wait(st->executor);
  co_return co_await rt::with_timeout(std::move(waiting), limit);
}

rt::Task<RelayedDms> relay_taken_dms(StatePtr st, std::string nick, std::vector<state::PendingDm> dms) {
  RelayedDms out;
  // Not lost, and not called undelivered: the peer may have it. Held, with
  // its file, for the next tunnel or the next start.
  const auto keep = [&](state::PendingDm dm) { hold_for_next_tunnel(*st, nick, std::move(dm)); };
  if (!st->cfg().dm_relay) {
    out.off = true;
    out.held = dms.size();
    for (auto& dm : dms) keep(std::move(dm));
    co_return out;
  }
  for (auto& dm : dms) {
    // Sealed afresh for every device the relay lists now, one message per
    // device, under the message's own time stamp, so a copy the tunnel
    // delivered after all is filed as the same message; the tunnel's id
    // stays with it, so that copy's late acknowledgement still ends it.
    std::optional<tosk_protocol::TimestampMs> ts;
    if (dm.sent_ts != 0) ts = dm.sent_ts;
    auto sealing = relay_seal::seal_dm_fan(st, nick, dm.text, ts);
    auto fan = co_await std::move(sealing);
    if (!fan) {
      log::warn("waiting direct message not relayed: nothing could be sealed for the relay; kept",
                {{"nick", nick}});
      if (fan.error() == relay_seal::SealError::GrantRejected) out.grant_rejected = true;
      ++out.unsealed;
      keep(std::move(dm));
      continue;
    }
    // On disk until the recipient acknowledges it (or, offline, until the
    // relay's mailbox has it).
    auto relaying = relay_sealed(st, nick, std::move(*fan),
                                 state::RelayedDm{dm.msg_id, std::move(dm.text), dm.sent_ts, std::move(dm.spool_key)});
    auto tally = co_await std::move(relaying);
    out.tallies.push_back(std::move(tally));
    ++out.count;
  }
  co_return out;
}

rt::Task<std::optional<RelayedDms>> relay_pending_dms(StatePtr st, std::string nick) {
  if (!st->cfg().dm_relay) {
    const std::size_t held = st->unacked_dms.hold_all(nick);
    if (held == 0) co_return std::nullopt;
    co_return RelayedDms{.off = true, .held = held};
  }
  auto waiting = st->unacked_dms.take_all(nick);
  if (waiting.empty()) co_return std::nullopt;
  auto relaying = relay_taken_dms(st, nick, std::move(waiting));
  co_return co_await std::move(relaying);
}

void relay_waiting_later(StatePtr st, std::string nick, RelayReport report) {
  if (!st->cfg().dm_relay) {
    const std::size_t held = st->unacked_dms.hold_all(nick);
    report(*st, held == 0 ? std::nullopt : std::optional<RelayedDms>(RelayedDms{.off = true, .held = held}));
    return;
  }
  // Taken now, so a later close or give-up for the nick finds them gone and
  // nothing goes twice; bounded by the messages the user sent.
  auto waiting = st->unacked_dms.take_all(nick);
  if (waiting.empty()) {
    report(*st, std::nullopt);
    return;
  }
  auto relaying = [](StatePtr st, std::string nick, std::vector<state::PendingDm> dms,
                     RelayReport report) -> rt::Task<void> {
    auto relaying = relay_taken_dms(st, nick, std::move(dms));
    const RelayedDms relayed = co_await std::move(relaying);
    report(*st, relayed);
  };
  rt::spawn_detached(st->executor, relaying(st, std::move(nick), std::move(waiting), std::move(report)),
                 "relaying waiting direct messages failed");
}

void tell_relayed(DaemonState& st, const std::string& nick, const std::string& what,
                  const std::optional<RelayedDms>& relayed) {
  if (!relayed) return;
  if (relayed->count > 0) {
    notice(st, "dm_relayed",
           fmt::format("{}; {} message(s) sent over the relay instead (sealed end-to-end)", what, relayed->count));
  }
  if (relayed->held > 0) {
    notice(st, "dm_unacknowledged",
           fmt::format("{}; {} message(s) not acknowledged — may not have arrived; kept for the next tunnel to {} "
                       "(DM relay is off)",
                       what, relayed->held, nick));
  }
  if (relayed->unsealed > 0) {
    notice(st, "dm_not_sent",
           fmt::format("{}; {} message(s) not sent yet: {}; kept for the next tunnel to {} or the next start", what,
                       relayed->unsealed,
                       relayed->grant_rejected
                           ? "the relay offered a prekey bundle that is not signed by their device's key"
                           : "no device of theirs could be sealed for",
                       nick));
  }
}

}  // namespace tosk_daemon::tunnel
