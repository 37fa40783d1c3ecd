// A message's way over a tunnel, until its peer acknowledges it or the
// tunnel rule (outgoing.h) hands it to the relay or holds it.
#include <fmt/format.h>

#include <atomic>

#include "driver.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::outgoing::detail {

namespace resp = tosk_protocol::resp;

namespace {

// A session with the nick's key is up now.
bool session_live(const state::DaemonState& st, const std::string& nick) {
  const auto key = st.peer_key_for_nick(nick);
  auto tunnels = st.tunnels.get();
  if (!key || !tunnels) return false;
  return (*tunnels)->transport->has_session(*key);
}

// What the hand-off came to; -1 while it runs.
struct HandOff {
  std::atomic<int> out{-1};
};

// The hand-off runs on its own: gathering our own candidates (a STUN server
// that does not answer, a slow resolver) must not hold back the deadlines.
rt::Task<void> hand_off(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage chat, TunnelTry how,
                        std::shared_ptr<HandOff> slot, std::shared_ptr<rt::Wake> wake) {
  auto delivering = transport::deliver_to_with(st, std::move(nick), std::move(chat), how.quiet, how.queue);
  const transport::Outcome out = co_await std::move(delivering);
  slot->out.store(out);
  wake->notify();
}

// A report of this message alone, told with `what` once it has moved on.
std::shared_ptr<state::EndReporter> own_report(const StatePtr& st, std::string nick, std::string what) {
  std::weak_ptr<state::DaemonState> weak = st;
  auto r = std::make_shared<state::EndReporter>(
      [weak, nick = std::move(nick), what = std::move(what)](const std::optional<state::EndReport>& part) {
        if (auto s = weak.lock()) tell_relayed(*s, nick, what, part);
      });
  r->expect_one();
  r->add(state::EndReport{});  // nothing else to wait for
  return r;
}

}  // namespace

rt::Task<bool> Driver::flushing_now(std::uint8_t events) {
  const bool flush = (events & static_cast<std::uint8_t>(state::OutgoingEvent::flush)) != 0;
  // Relaying off, a stop leaves it on disk for the next tunnel or start.
  if (!st_->cfg().dm_relay) co_return false;
  if (flush) co_return true;
  // A stop whose flush has not come yet: the relay carries it while it can.
  if (st_->shutdown.fired()) co_return co_await st_->relay_connected();
  co_return false;
}

rt::Task<TunnelEnd> Driver::tunnel(TunnelTry how) {
  set_stage(OutgoingStage::tunnel);
  const auto key = st_->peer_key_for_nick(m_->nick);
  // Only this key's acknowledgement of the tunnel's copy ends the message.
  if (key) {
    st_->outgoing.with(*m_, [&](state::OutgoingFields& f) {
      if (std::find(f.tunnel_keys.begin(), f.tunnel_keys.end(), *key) == f.tunnel_keys.end()) {
        f.tunnel_keys.push_back(*key);
      }
    });
    st_->acking_devices.note_sent(m_->nick, *key);
  }
  auto slot = std::make_shared<HandOff>();
  rt::spawn_detached(st_->executor, hand_off(st_, m_->nick, chat_of(*m_), how, slot, m_->wake),
                     "handing a direct message to a tunnel failed");

  // Both clocks run from `how.from`: by `tunnel_up_limit` a session must be
  // up, by `ack_limit` the peer must have acknowledged.
  Clock::time_point check_at = how.from + tunnel_up_limit;
  bool session_was_up = false;
  bool handed = false;
  std::optional<Clock::time_point> answer_by;
  Clock::duration reoffer = ack_limit;
  bool told = false;
  for (;;) {
    if (m_->acked.fired()) {
      if (answering()) answer(Answer(tosk_protocol::CmdResponse(resp::SendResult{1, false, m_->ts})));
      started();
      co_return TunnelEnd::acknowledged;
    }
    auto [events, owed] = st_->outgoing.take_events(*m_);
    if (owed) {
      if (reporter_) {
        owed->add(state::EndReport{});
      } else {
        reporter_ = std::move(owed);
      }
    }
    auto flushing = flushing_now(events);
    if (co_await std::move(flushing)) {
      flushing_ = true;
      st_->outgoing.with(*m_, [](state::OutgoingFields& f) { f.flushing = true; });
      co_return TunnelEnd::to_relay;
    }
    st_->outgoing.with(*m_, [](state::OutgoingFields& f) { f.flushing = false; });
    if (st_->shutdown.fired()) co_return TunnelEnd::stopping;
    if (!handed) {
      const int out = slot->out.load();
      if (out >= 0) {
        handed = true;
        if (out == transport::sent_live) {
          // "Delivered" is the peer's word; a tunnel's round trip is milliseconds.
          if (answering()) answer_by = Clock::now() + delivered_wait;
        } else if (out == transport::queued_for_tunnel) {
          if (answering()) answer(Answer(tosk_protocol::CmdResponse(resp::SendResult{1, true, m_->ts})));
        } else {
          co_return TunnelEnd::unreachable;
        }
        started();
      }
    }
    if (answer_by && Clock::now() >= *answer_by) {
      answer(Answer(tosk_protocol::CmdResponse(resp::SendResult{1, true, m_->ts})));
      answer_by.reset();
    }
    if (events & static_cast<std::uint8_t>(state::OutgoingEvent::tunnel_ended)) {
      if (st_->cfg().dm_relay) co_return TunnelEnd::to_relay;
      // Not lost, and not called undelivered: the peer may have it.
      report(state::EndReport{.held = 1});
      co_return TunnelEnd::hold;
    }
    if (Clock::now() >= check_at) {
      if (!session_live(*st_, m_->nick)) {
        const auto waited = session_was_up ? ack_limit : tunnel_up_limit;
        std::string what = fmt::format("no direct tunnel to {} carried a message within {} s", m_->nick, waited.count());
        if (!st_->cfg().dm_relay) {
          if (!reporter_) reporter_ = own_report(st_, m_->nick, std::move(what));
          report(state::EndReport{.held = 1});
          co_return TunnelEnd::hold;
        }
        // The tunnel failed: everything waiting on it goes, this one too.
        if (key) mark_unreachable(*st_, *key);
        tunnel_ended(st_, m_->nick, [nick = m_->nick, what](state::DaemonState& s, const auto& r) {
          tell_relayed(s, nick, what, r);
        });
        continue;
      }
      if (!session_was_up) {
        session_was_up = true;
        check_at = how.from + ack_limit;
        continue;
      }
      if (st_->cfg().dm_relay) {
        if (!reporter_) {
          reporter_ = own_report(st_, m_->nick,
                                 fmt::format("{} did not acknowledge a message over the direct tunnel within {} s",
                                             m_->nick, ack_limit.count()));
        }
        co_return TunnelEnd::to_relay;
      }
      // Relaying off: offered again over the live session, under its own id
      // and time stamp (a peer that had it files it once and acknowledges
      // again), on a backoff; the user hears once that it waits.
      if (!told) {
        told = true;
        notice("dm_unacknowledged",
               fmt::format("{} has not acknowledged a message over the direct tunnel within {} s; it is kept and "
                           "offered again while the tunnel lasts (DM relay is off)",
                           m_->nick, ack_limit.count()));
      }
      auto offering = transport::deliver_to_with(st_, m_->nick, chat_of(*m_), true, false);
      (void)co_await std::move(offering);
      check_at = Clock::now() + reoffer;
      reoffer = std::min<Clock::duration>(reoffer * 2, reoffer_cap);
      continue;
    }
    Clock::time_point next = check_at;
    if (answer_by) next = std::min(next, *answer_by);
    auto pausing = pause(next);
    co_await std::move(pausing);
  }
}

}  // namespace tosk_daemon::outgoing::detail
