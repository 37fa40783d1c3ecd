// An offer from a nick we hold no key for. Left unanswered, the offerer
// waits out the sweeper's give-up before its message goes through the relay;
// answered blindly, any device could speak for the nick. So the relay, which
// authenticated the sender, is asked who the nick is (the whois a direct
// message uses), and the handshake admits only the devices it lists.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::tunnel {

namespace {

namespace stranger_client = tosk_protocol::signaling::client;

// The devices the relay lists for `nick`; none when it lists nothing or does
// not answer in time.
rt::Task<std::vector<PeerKey>> devices_vouched_for(std::shared_ptr<state::DaemonState> st, std::string nick) {
  tosk_protocol::signaling::ClientMsg ask(stranger_client::Whois{nick});
  std::string label = "Whois";
  auto reply = co_await st->roundtrip<state::types::WhoisOpReply>(std::move(ask), stranger_whois_limit,
                                                                  std::move(label));
  std::vector<PeerKey> out;
  if (!reply) co_return out;
  if (!reply->device_keys.empty()) {
    out = std::move(reply->device_keys);
  } else if (reply->peer_key) {
    out.push_back(*reply->peer_key);
  }
  // This device never answers its own offer.
  std::erase(out, st->our_peer_key());
  co_return out;
}

rt::Task<void> answer_stranger(std::shared_ptr<state::DaemonState> st, std::shared_ptr<P2pTunnels> t,
                               std::string from, std::uint64_t conn_id, std::vector<std::string> candidates) {
  struct Release {
    P2pTunnels& t;
    const std::string& nick;
    ~Release() { t.end_stranger_lookup(nick); }
  } release{*t, from};
  auto asking = devices_vouched_for(st, from);
  auto keys = co_await std::move(asking);
  // A contact's key keeps the contact's nick: listed for another nick it is
  // refused, and so is any key for a nick the user verified (in case it
  // became a contact meanwhile).
  const std::size_t listed = keys.size();
  std::erase_if(keys, [&](const PeerKey& k) { return !st->speaks_for(from, k); });
  if (keys.size() < listed) {
    tosk_protocol::log::debug("p2p: the relay listed keys that cannot speak for the offering nick; refused",
                              {{"from", from}, {"refused", listed - keys.size()}});
  }
  if (keys.empty()) {
    tosk_protocol::log::debug("p2p: offer from a nick the relay does not vouch for; not answered",
                              {{"from", from}, {"conn_id", conn_id}});
    co_return;
  }
  for (const auto& k : keys) t->nicks.insert(k, from);
  auto answering = t->answer_offer(st, from, conn_id, std::move(candidates), std::move(keys));
  co_await std::move(answering);
}

}  // namespace

bool P2pTunnels::begin_stranger_lookup(const std::string& nick) {
  std::lock_guard lock(strangers_mu_);
  if (strangers_.size() >= max_stranger_lookups) return false;
  return strangers_.insert(nick).second;
}

void P2pTunnels::end_stranger_lookup(const std::string& nick) {
  std::lock_guard lock(strangers_mu_);
  strangers_.erase(nick);
}

void answer_stranger_later(std::shared_ptr<state::DaemonState> st, std::shared_ptr<P2pTunnels> t, std::string from,
                           std::uint64_t conn_id, std::vector<std::string> candidates) {
  // Any signed-in nick can offer: one look-up per nick, a few at a time.
  if (!t->begin_stranger_lookup(from)) {
    tosk_protocol::log::debug("p2p: offer from a nick without a known key while look-ups are busy; not answered",
                              {{"from", from}, {"conn_id", conn_id}});
    return;
  }
  auto ex = boost::asio::make_strand(st->executor);
  boost::asio::co_spawn(ex, answer_stranger(std::move(st), std::move(t), std::move(from), conn_id,
                                            std::move(candidates)),
                        [](std::exception_ptr e) {
                          if (e) tosk_protocol::log::error("first-contact answer failed", {{"fault", "invariant"}});
                        });
}

}  // namespace tosk_daemon::tunnel
