// What tunnels tell the messages on their way: one came up, one ended. Each
// reaches the drivers through their records; none waits for them.
#include <fmt/format.h>

#include "driver.h"
#include "tosk_daemon/outgoing/answers.h"

namespace tosk_daemon::outgoing {

using state::EndReport;
using state::OutgoingEvent;
using state::OutgoingStage;

// Clears the key's unreachable mark and notifies, with tunnel_up, each message on its way whose
// nick now maps to this key.
void tunnel_up(std::shared_ptr<state::DaemonState> st, tosk_protocol::PeerKey key) {
  st->direct_unreachable.forget(key);
  for (const auto& nick : st->outgoing.nicks()) {
    // Nicks with no key, or another key, are skipped.
    if (st->peer_key_for_nick(nick) != key) continue;
    (void)st->outgoing.notify(nick, OutgoingEvent::tunnel_up, OutgoingStage::held);
  }
}

void tunnel_ended(std::shared_ptr<state::DaemonState> st, std::string nick, Report report) {
  // The reporter holds only a weak pointer, so a pending report keeps no state alive. If the state
  // is gone, nothing is reported.
  std::weak_ptr<state::DaemonState> weak = st;
  auto reporter = std::make_shared<state::EndReporter>(
      [weak, report = std::move(report)](const std::optional<EndReport>& r) {
        if (auto s = weak.lock()) report(*s, r);
      });
  (void)st->outgoing.notify(nick, OutgoingEvent::tunnel_ended, OutgoingStage::tunnel, reporter);
  // Noted everywhere: now the report may end.
  reporter->add(EndReport{});
}

namespace {

// Which of the relayed messages went once; nothing when none did.
std::string once_part(const std::string& nick, const EndReport& r) {
  // Example: once 0 gives nothing; count 1, once 1 gives the clause with "it is"; count 3, once 1
  // gives "; 1 of them" plus the clause with "those are".
  if (r.once == 0) return {};
  if (r.once == r.count) return once_clause(nick, r.count == 1 ? "it is" : "they are");
  return fmt::format("; {} of them{}", r.once, once_clause(nick, "those are"));
}

}  // namespace

// Does nothing without a report. Otherwise each nonzero count publishes its own notice, so one
// report can give up to three notices.
void tell_relayed(state::DaemonState& st, const std::string& nick, const std::string& what,
                  const std::optional<EndReport>& r) {
  if (!r) return;
  namespace pl = tosk_protocol::wire::payloads;
  const auto notice = [&](std::string code, std::string text) {
    st.publish_own(state::WireEvent(state::WireEvent::System{pl::SystemNotice{std::move(code), std::move(text)}}));
  };
  if (r->count > 0) {
    notice("dm_relayed", fmt::format("{}; {} message(s) sent over the relay instead (sealed end-to-end){}", what,
                                     r->count, once_part(nick, *r)));
  }
  if (r->held > 0) {
    notice("dm_unacknowledged",
           fmt::format("{}; {} message(s) not acknowledged — may not have arrived; kept for the next tunnel to {} "
                       "(DM relay is off)",
                       what, r->held, nick));
  }
  if (r->unsealed > 0) {
    notice("dm_not_sent",
           fmt::format("{}; {} message(s) not sent yet: {}; kept for the next tunnel to {} or the next start", what,
                       r->unsealed,
                       r->grant_rejected ? "the relay offered a prekey bundle that is not signed by their device's key"
                                         : "no device of theirs could be sealed for",
                       nick));
  }
}

// Builds the same counts as tell_relayed as text, each part starting with "; ". An empty report
// gives an empty string.
std::string relay_part(const std::string& nick, const std::optional<EndReport>& r) {
  if (!r) return {};
  std::string out;
  if (r->count > 0) {
    out += fmt::format("; {} message(s) went over the relay instead, sealed end-to-end{}", r->count,
                       once_part(nick, *r));
  }
  if (r->held > 0) {
    out += fmt::format("; {} message(s) not acknowledged, kept for the next tunnel (relay fallback is off)", r->held);
  }
  if (r->unsealed > 0) {
    out += fmt::format("; {} message(s) not sent yet, kept: nothing could be sealed for the relay", r->unsealed);
  }
  return out;
}

}  // namespace tosk_daemon::outgoing
