#include "tosk_daemon/handlers/accept_answer.h"

#include <fmt/format.h>

#include <optional>

#include "tosk_daemon/handlers/files.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::handlers::files {

namespace log = tosk_protocol::log;
namespace peer = tosk_protocol::peer;
using dispatch::Outcome;
using state::transfers::TransferEntry;
using tosk_protocol::wire::WireEvent;
using StatePtr = std::shared_ptr<state::DaemonState>;

namespace {

using namespace std::chrono_literals;

// A connection that ended under the accept gets it again, a few times.
constexpr int accept_resends = 3;
constexpr auto answer_poll = 20ms;
// The relay keeps no signal for a nick that is away: an attempt offered
// while the sender was gone would wait for the sweeper's give-up. Offered
// again this often while no answer came, a sender back meanwhile answers
// within seconds; far beyond the round trip of an answer from a sender that
// is there, so it rarely answers twice.
constexpr auto reoffer_every = 4s;
// How long a record that ended may take to say why.
constexpr auto ended_grace = 1s;

Outcome accepted(const AcceptTo& a) {
  return tosk_protocol::CmdResponse(tosk_protocol::resp::FileAcceptOk{a.text, a.dest.string()});
}

std::string held_part(const AcceptTo& a, const std::string& who) {
  const std::string id = tosk_protocol::hex::encode(a.id);
  return fmt::format("the transfer stays accepted with {} bytes received — run `tosk recv accept {}` again once {} "
                     "is online, or `tosk recv cancel {}`",
                     a.from, id, who, id);
}

cmd::CmdErr unreachable(const AcceptTo& a) {
  const std::string who = tosk_protocol::escape_display(a.nick);
  return cmd::CmdErr("p2p_unreachable",
                     fmt::format("could not reach {} directly to send the accept; {}", who, held_part(a, who)));
}

cmd::CmdErr ended(const AcceptTo& a, const std::string* why) {
  const std::string who = tosk_protocol::escape_display(a.nick);
  if (why == nullptr) return cmd::CmdErr("transfer_ended", fmt::format("the transfer from {} ended", who));
  return cmd::CmdErr("transfer_ended", fmt::format("the transfer from {} ended: {}", who, *why));
}

bool still_receiving(const state::DaemonState& st, const AcceptTo& a) {
  const auto entry = st.transfers.get(a.id);
  return entry && std::holds_alternative<TransferEntry::Receiving>(entry->value);
}

// What one published event says of the accept: nothing, or the answer. A
// FileError comes after whatever ended the record, so the record is looked
// at once the error is seen.
std::optional<Outcome> answer_in(const state::DaemonState& st, const WireEvent& e, const AcceptTo& a,
                                 const std::string& id) {
  if (const auto* p = e.get_if<WireEvent::FileProgress>()) {
    if (p->transfer_id == id && p->direction == tosk_protocol::wire::payloads::TransferDirection::Receiving) {
      return accepted(a);
    }
  } else if (const auto* d = e.get_if<WireEvent::FileDone>()) {
    if (d->transfer_id == id) return accepted(a);
  } else if (const auto* x = e.get_if<WireEvent::FileError>()) {
    if (x->transfer_id != id) return std::nullopt;
    if (!still_receiving(st, a)) return std::unexpected(ended(a, &x->reason));
    return std::unexpected(cmd::CmdErr("transfer_failed", x->reason));
  }
  return std::nullopt;
}

}  // namespace

rt::Task<Outcome> accept_and_wait(StatePtr st, AcceptTo a, std::chrono::steady_clock::duration limit) {
  auto tunnels = st->tunnels.get();
  if (!tunnels) co_return std::unexpected(unreachable(a));
  const auto t = *tunnels;
  const std::string id = tosk_protocol::hex::encode(a.id);
  // Subscribed before the accept goes: no answer can slip past.
  auto answers = st->events->subscribe(st->executor);
  const peer::PeerMessage accept(peer::msg::FileAccept{a.id, a.from});
  auto sending = to_tunnel(st, a.key, a.nick, accept);
  if (!co_await std::move(sending)) co_return std::unexpected(unreachable(a));
  const auto until = std::chrono::steady_clock::now() + limit;
  int resends = 0;
  // The attempt last seen unanswered, and when its offer goes again.
  std::uint64_t unanswered = 0;
  auto reoffer_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> gone_at;
  for (;;) {
    for (auto got = answers.try_recv(); got.value || got.lagged; got = answers.try_recv()) {
      if (!got.value) continue;
      if (auto answer = answer_in(*st, *got.value, a, id)) co_return std::move(*answer);
    }
    // Events dropped to lag still left their mark on the record.
    const auto entry = st->transfers.get(a.id);
    const auto* r = entry ? std::get_if<TransferEntry::Receiving>(&entry->value) : nullptr;
    if (r == nullptr) {
      // What ended it says why once the pieces are removed: a moment for
      // that, then the answer without it.
      const auto now = std::chrono::steady_clock::now();
      if (!gone_at) gone_at = now;
      if (now - *gone_at >= ended_grace) co_return std::unexpected(ended(a, nullptr));
      if (!co_await rt::sleep_for(answer_poll)) co_return std::unexpected(cmd::CmdErr::aborted("file accept"));
      continue;
    }
    if (r->done_bytes > a.from) co_return accepted(a);
    if (std::chrono::steady_clock::now() >= until) {
      const std::string who = tosk_protocol::escape_display(a.nick);
      co_return std::unexpected(cmd::CmdErr(
          "timeout", fmt::format("{} did not answer the accept within {} s; {}", who,
                                 std::chrono::ceil<std::chrono::seconds>(limit).count(), held_part(a, who))));
    }
    // The connection the accept went into ended unanswered: the sender went
    // away behind a tunnel that still looked live. Once more, over a fresh
    // one.
    if (!t->transport->has_conn(a.key) && !t->establishing.contains(a.key) && resends < accept_resends) {
      ++resends;
      log::info("file transfer: sending the accept again over a fresh tunnel", {{"transfer_id", id}});
      auto again = to_tunnel(st, a.key, a.nick, accept);
      if (!co_await std::move(again)) co_return std::unexpected(unreachable(a));
    }
    if (const auto e = t->establishing.get(a.key); e && !e->dialled) {
      const auto now = std::chrono::steady_clock::now();
      if (e->conn_id != unanswered) {
        // Its own offer has just gone.
        unanswered = e->conn_id;
        reoffer_at = now + reoffer_every;
      } else if (now >= reoffer_at) {
        reoffer_at = now + reoffer_every;
        log::debug("file transfer: offering the tunnel for the accept again", {{"transfer_id", id}});
        tosk_protocol::Signal offer(tosk_protocol::signal_kind::Offer{e->conn_id, e->candidates});
        auto offering = tunnel::send_signal(st, std::move(offer), e->nick, a.key);
        co_await std::move(offering);
      }
    }
    if (!co_await rt::sleep_for(answer_poll)) co_return std::unexpected(cmd::CmdErr::aborted("file accept"));
  }
}

}  // namespace tosk_daemon::handlers::files
