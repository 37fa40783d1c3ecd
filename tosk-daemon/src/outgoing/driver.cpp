// A message's driver: the route it takes first, the legs it moves between,
// and its one end.
#include "driver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "tosk_daemon/outgoing/answers.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/transport/deliver.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/detached.h"

namespace tosk_daemon::outgoing {

namespace log = tosk_protocol::log;
namespace pl = tosk_protocol::wire::payloads;
namespace resp = tosk_protocol::resp;

namespace detail {

namespace {

Next finished(End end) { return Next{Next::Leg::end, {}, end}; }

rt::Task<void> woken_or_stopped(std::shared_ptr<rt::Wake> wake, StatePtr st) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto woken = wake->wait();
  auto stopping = st->shutdown.wait(st->executor);
  (void)co_await (std::move(woken) || std::move(stopping));
}

// A background try at a tunnel for a nick that goes relay first: nothing is
// queued behind it (the relay carries the message); the attempt is there
// for the messages after it.
rt::Task<void> retry_tunnel(StatePtr st, std::string nick, tosk_protocol::peer::PeerMessage chat) {
  auto trying = transport::deliver_to_with(st, std::move(nick), std::move(chat), true, false);
  (void)co_await std::move(trying);
}

}  // namespace

tosk_protocol::peer::PeerMessage chat_of(const state::OutgoingDm& m) {
  return tosk_protocol::peer::PeerMessage(
      tosk_protocol::peer::msg::Chat{tosk_protocol::peer::WireRoom{}, m.text, m.ts, m.ts});
}

Driver::Driver(StatePtr st, MsgPtr m, Origin origin, rt::Oneshot<Answer>::Sender reply, Clock::time_point sent_at,
               Clock::duration wait)
    : st_(std::move(st)), m_(std::move(m)), origin_(origin), reply_(std::move(reply)), sent_at_(sent_at), wait_(wait) {
  kept_copies_ = st_->outgoing.with(*m_, [](const state::OutgoingFields& f) { return f.copies.size(); });
}

Driver::~Driver() {
  // Answers that come later go nowhere.
  for (const auto& c : out_) st_->relay_copies.forget(c.op);
  report(state::EndReport{});
}

rt::Task<End> Driver::run() {
  Next next;
  if (origin_ == Origin::send) {
    auto routing = route();
    next = co_await std::move(routing);
  } else if (st_->cfg().dm_relay) {
    next = Next{Next::Leg::relay, {}, End::stopped};
  } else {
    next = Next{Next::Leg::tunnel, TunnelTry{false, true, Clock::now()}, End::stopped};
  }
  for (;;) {
    switch (next.leg) {
      case Next::Leg::tunnel: {
        auto trying = tunnel(next.how);
        const TunnelEnd end = co_await std::move(trying);
        // Nothing was handed over: the relay carries it when it may, or the
        // command says it was not sent.
        if (end == TunnelEnd::unreachable && (answering() || st_->cfg().dm_relay)) {
          auto rejecting = relay_or_reject();
          next = co_await std::move(rejecting);
        } else {
          next = after_tunnel(end);
        }
        break;
      }
      case Next::Leg::relay: {
        auto relaying = relay();
        next = co_await std::move(relaying);
        break;
      }
      case Next::Leg::held: {
        auto holding = held();
        next = co_await std::move(holding);
        break;
      }
      case Next::Leg::end:
        co_return next.end;
    }
  }
}

rt::Task<Next> Driver::route() {
  const bool relay_on = st_->cfg().dm_relay;
  // Sealed before a tunnel is tried: the relay says whether the recipient is
  // online, and an offline one's copy goes to its mailbox at once. The
  // envelopes are kept: should the tunnel fail, these very bytes go. With
  // the relay down there is no one to ask, and the tunnel's clocks do not
  // wait for it. They run from the send, or from the seal when there was
  // one: the dial starts after it and must have its whole time.
  std::optional<relay_seal::SealError> failed;
  Clock::time_point tunnel_from = sent_at_;
  bool ask_relay = relay_on && !transport::has_live_tunnel(*st_, m_->nick);
  if (ask_relay) {
    auto connected = st_->relay_connected();
    ask_relay = co_await std::move(connected);
  }
  if (ask_relay) {
    auto sealing = seal();
    failed = co_await std::move(sealing);
    tunnel_from = Clock::now();
    if (failed == relay_seal::SealError::GrantRejected) {
      answer(std::unexpected(forged_grant_err(m_->nick, "message")));
      co_return finished(End::not_sent);
    }
    if (!failed && presence_ == relay_seal::Presence::offline) co_return Next{Next::Leg::relay, {}, End::stopped};
  }
  const auto key = st_->peer_key_for_nick(m_->nick);
  const bool first = relay_first(*st_, m_->nick);
  if (first && key && st_->direct_unreachable.claim_retry(*key)) {
    rt::spawn_detached(st_->executor, retry_tunnel(st_, m_->nick, chat_of(*m_)), "retrying a direct tunnel failed");
  }
  if (!st_->tunnels.is_set() || !key || first) {
    // A nick nobody knows a key for is told about, tunnels or not: the user
    // learns why nothing went directly.
    if (!key) {
      auto telling = transport::deliver_to_with(st_, m_->nick, chat_of(*m_), false, false);
      (void)co_await std::move(telling);
    }
    // Nothing to seal for a moment ago, and no tunnel to try: not asked again.
    if (failed && relay_on) {
      answer(std::unexpected(no_key_err(m_->nick, "message")));
      co_return finished(End::not_sent);
    }
    auto rejecting = relay_or_reject();
    co_return co_await std::move(rejecting);
  }
  co_return Next{Next::Leg::tunnel, TunnelTry{false, relay_on, tunnel_from}, End::stopped};
}

rt::Task<Next> Driver::relay_or_reject() {
  if (st_->cfg().dm_relay) co_return Next{Next::Leg::relay, {}, End::stopped};
  if (answering()) {
    answer(std::unexpected(unreachable_err(m_->nick, "message")));
    co_return finished(End::not_sent);
  }
  report(state::EndReport{.held = 1});
  co_return Next{Next::Leg::held, {}, End::stopped};
}

Next Driver::after_tunnel(TunnelEnd end) {
  switch (end) {
    case TunnelEnd::acknowledged:
      return finished(End::acknowledged);
    case TunnelEnd::to_relay:
      return Next{Next::Leg::relay, {}, End::stopped};
    case TunnelEnd::stopping:
      return finished(End::stopped);
    case TunnelEnd::unreachable:
      report(state::EndReport{.held = 1});
      if (origin_ == Origin::left_behind && reply_open_) {
        notice("dm_not_sent",
               fmt::format("dm to {} left on its way by the last stop is not sent yet: {} cannot be reached directly "
                           "(DM relay is off); kept for the next tunnel to {}",
                           m_->nick, m_->nick, m_->nick));
      }
      break;
    case TunnelEnd::hold:
      break;
  }
  return Next{Next::Leg::held, {}, End::stopped};
}

rt::Task<Next> Driver::held() {
  set_stage(OutgoingStage::held);
  started();
  // Its tunnel ended before it said whether it took the message: the
  // message is on disk, and the events say what becomes of it.
  if (answering()) answer(Answer(tosk_protocol::CmdResponse(resp::SendResult{1, true, m_->ts})));
  for (;;) {
    if (m_->acked.fired()) co_return finished(End::acknowledged);
    if (st_->shutdown.fired()) co_return finished(End::stopped);
    auto [events, owed] = st_->outgoing.take_events(*m_);
    if (owed) owed->add(state::EndReport{});
    if (events & static_cast<std::uint8_t>(state::OutgoingEvent::tunnel_up)) {
      co_return Next{Next::Leg::tunnel, TunnelTry{true, false, Clock::now()}, End::stopped};
    }
    auto pausing = pause(Clock::time_point::max());
    co_await std::move(pausing);
  }
}

rt::Task<void> Driver::pause(Clock::time_point until, bool heed_stop) {
  const auto now = Clock::now();
  if (until <= now || (heed_stop && st_->shutdown.fired())) co_return;
  // Nothing due for long: look again within the hour all the same.
  const Clock::duration left = until - now > std::chrono::hours(1) ? Clock::duration(std::chrono::hours(1)) : until - now;
  if (heed_stop) {
    auto waking = woken_or_stopped(m_->wake, st_);
    (void)co_await rt::with_timeout(std::move(waking), left);
  } else {
    auto waking = m_->wake->wait();
    (void)co_await rt::with_timeout(std::move(waking), left);
  }
}

void Driver::answer(Answer a) {
  if (!reply_open_) return;
  reply_open_ = false;
  const bool told = st_->outgoing.with(*m_, [](state::OutgoingFields& f) {
    f.answer_open = false;
    return f.delivered_told;
  });
  // Acknowledged on its tunnel while the command waited: the user was told
  // it was delivered, whatever this leg was about to say.
  if (told) a = Answer(tosk_protocol::CmdResponse(resp::SendResult{1, false, m_->ts}));
  (void)reply_.send(std::move(a));
}

void Driver::started() {
  if (origin_ == Origin::left_behind) answer(Answer(tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{})));
}

void Driver::report(const state::EndReport& part) {
  if (auto r = std::exchange(reporter_, nullptr)) r->add(part);
}

void Driver::set_stage(OutgoingStage stage) {
  st_->outgoing.with(*m_, [&](state::OutgoingFields& f) { f.stage = stage; });
}

std::string Driver::file() const {
  return st_->outgoing.with(*m_, [](const state::OutgoingFields& f) { return f.file; });
}

void Driver::notice(std::string code, std::string text) {
  st_->publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

void Driver::file_notice(std::string code, std::string text) {
  st_->file_own_notice(m_->nick,
                       state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
}

rt::Task<void> drive(StatePtr st, MsgPtr m, Driver::Origin origin, rt::Oneshot<Answer>::Sender reply,
                     Clock::time_point sent_at, Clock::duration wait) {
  End end = End::stopped;
  {
    Driver driver(st, m, origin, std::move(reply), sent_at, wait);
    auto running = driver.run();
    end = co_await std::move(running);
  }
  // The one place a message is finished.
  std::string file;
  st->outgoing.with(*m, [&](state::OutgoingFields& f) {
    file = f.file;
    f.flushing = false;
  });
  if (end != End::stopped) st->outgoing_dms.remove(file);
  st->outgoing.erase(*m);
}

}  // namespace detail

bool relay_first(const state::DaemonState& st, const std::string& nick) {
  if (!st.cfg().dm_relay) return false;
  const auto key = st.peer_key_for_nick(nick);
  return key && st.direct_unreachable.remembered(*key);
}

void mark_unreachable(state::DaemonState& st, const tosk_protocol::PeerKey& key) { st.direct_unreachable.mark(key); }

rt::Task<Answer> send(std::shared_ptr<state::DaemonState> st, std::string nick, std::string text,
                      tosk_protocol::TimestampMs ts, Clock::time_point sent_at, Clock::duration wait) {
  auto m = std::make_shared<state::OutgoingDm>(st->executor, nick, text, ts);
  m->fields.answer_open = true;  // not shared before `add`
  // On disk before anything can go: a stop or a crash from here on finds it
  // again. When it cannot be, it still goes, once, and the user hears why
  // it would not go again.
  if (auto file = st->outgoing_dms.put(nick, text, ts)) {
    m->fields.file = std::move(*file);
  } else {
    log::warn("could not keep an outgoing direct message on disk; it goes once and is not sent again",
              {{"error", file.error().message()}});
    st->file_own_notice(nick, state::WireEvent(state::WireEvent::System{pl::SystemNotice{
                                  "dm_not_kept", not_kept_text(nick, file.error().message())}}));
  }
  if (!st->outgoing.add(m)) {
    // The send clock never repeats a time stamp of a message on its way.
    st->outgoing_dms.remove(m->fields.file);
    co_return std::unexpected(cmd::CmdErr("internal", "a message with the same time stamp is on its way already"));
  }
  auto [tx, rx] = rt::Oneshot<Answer>::make(st->executor);
  rt::spawn_detached(st->executor,
                     detail::drive(st, m, detail::Driver::Origin::send, std::move(tx), sent_at, wait),
                     "driving a direct message failed");
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(unanswered_err(nick));
  co_return std::move(*got);
}

}  // namespace tosk_daemon::outgoing
