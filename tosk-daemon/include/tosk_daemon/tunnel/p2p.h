// The daemon's tunnel manager: one shared `P2pTunnels` per daemon run, kept
// in the daemon state's once-cell (empty: tunnels are not running). It owns
// the UDP transport, the outgoing attempts under way, the nick last used
// with each peer key, the NAT class and a short-lived cache of this
// device's own candidates; offers and answers go through the relay.
//
// Thread-safe: the maps are sharded and touched one entry at a time; the
// candidate cache is an async mutex held over one gathering.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk_config/config.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/async_mutex.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_daemon/rt/sharded_map.h"
#include "tosk_daemon/rt/task_set.h"
#include "tosk_daemon/state/key_hash.h"
#include "tosk_daemon/state/once_cell.h"
#include "tosk_daemon/tunnel/key_nicks.h"
#include "tosk_p2p/sock_addr.h"
#include "tosk_p2p/transport.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/records_net_diag.h"
#include "tosk_protocol/sealed_records.h"

namespace tosk_daemon::state {
class DaemonState;
}

namespace tosk_daemon::tunnel {

using tosk_p2p::NatClass;
using tosk_p2p::SockAddr;
using tosk_protocol::Bytes;
using tosk_protocol::PeerKey;

// How long an attempt may take before the sweeper gives up on it.
inline constexpr std::uint64_t attempt_limit_ms = 20'000;
// Own candidates are gathered again once this old.
inline constexpr std::uint64_t candidate_cache_ms = 30'000;
// Remembered endpoints younger than this are dialled before the offer.
inline constexpr std::int64_t predial_window_ms = 7'200'000;
// Candidates a peer's offer, answer or hint may make us punch or keep.
inline constexpr std::size_t max_peer_candidates = 8;
// How long a conn id we answered admits its offerer's first handshake.
inline constexpr std::chrono::seconds responder_window{30};
// How long an offer from a nick without a known key waits for the relay to
// say who that nick is, and how many such look-ups run at once.
inline constexpr std::chrono::seconds stranger_whois_limit{10};
inline constexpr std::size_t max_stranger_lookups = 16;
inline constexpr std::uint16_t default_stun_port = 3478;

// One outgoing attempt toward one peer key.
struct Establishing {
  std::uint64_t conn_id = 0;
  std::uint64_t started_ms = 0;
  std::vector<Bytes> queued;
  std::vector<std::string> candidates;
  std::string nick;
  // The answer came and a dial runs (or a pre-dial it named was left to
  // finish): that dial giving up ends the attempt.
  bool dialled = false;
};

// What became of one tunnel send.
enum class TunnelSend : std::uint8_t { Sent = 0, Queued = 1, NotSent = 2 };

class P2pTunnels {
 public:
  P2pTunnels(rt::Executor ex, std::shared_ptr<tosk_p2p::Transport> transport);

  // ---- STUN servers: resolved after start-up --------------------------------

  // Sets the resolved list (once) and wakes everyone waiting for it.
  void set_stun_servers(std::vector<SockAddr> servers);
  // Waits until the list is resolved.
  rt::Task<std::vector<SockAddr>> stun_servers();

  // ---- candidates and signalling (signalling.cpp) ---------------------------

  rt::Task<std::vector<std::string>> gather_candidates(std::shared_ptr<state::DaemonState> st);
  rt::Task<void> on_offer(std::shared_ptr<state::DaemonState> st, std::string from, std::uint64_t conn_id,
                          std::vector<std::string> candidates, std::optional<PeerKey> key);
  rt::Task<void> on_answer(std::shared_ptr<state::DaemonState> st, std::string from, std::uint64_t conn_id,
                           std::vector<std::string> candidates, std::optional<PeerKey> key);
  // Answers an offer whose sender may be one of `keys`: admits the conn id
  // for them, answers by nick with own candidates, punches the offered ones.
  rt::Task<void> answer_offer(std::shared_ptr<state::DaemonState> st, std::string from, std::uint64_t conn_id,
                              std::vector<std::string> candidates, std::vector<PeerKey> keys);
  // Pre-dial and offer of a new attempt.
  rt::Task<void> offer(std::shared_ptr<state::DaemonState> st, PeerKey key, std::string nick, std::uint64_t conn_id,
                       std::vector<std::string> candidates);

  // ---- sending (sending.cpp) ------------------------------------------------

  rt::Task<TunnelSend> try_send_inner(std::shared_ptr<state::DaemonState> st, PeerKey key, std::string nick,
                                      Bytes payload, bool queue);
  rt::Task<TunnelSend> try_send_strict(std::shared_ptr<state::DaemonState> st, PeerKey key, std::string nick,
                                       Bytes payload);

  // ---- diagnosis (sweeper.cpp) ----------------------------------------------

  rt::Task<tosk_protocol::NetDiagResponse> diagnostics();

  // Takes the attempt toward `key` out when it is the one of `conn_id` and
  // has dialled after its answer; none otherwise.
  std::optional<Establishing> end_dialled_attempt(const PeerKey& key, std::uint64_t conn_id);
  // The attempt of `conn_id` toward `key` has had its answer and dials.
  void mark_dialled(const PeerKey& key, std::uint64_t conn_id);

  // True once per conn id: a peer's offer or answer makes one punch burst.
  bool first_punch(std::uint64_t conn_id);
  // Claims the one relay look-up for an offering stranger's nick; false when
  // one is under way for the nick or `max_stranger_lookups` are.
  bool begin_stranger_lookup(const std::string& nick);
  void end_stranger_lookup(const std::string& nick);

  const std::shared_ptr<tosk_p2p::Transport> transport;
  rt::ShardedMap<PeerKey, Establishing, state::BytesHash> establishing;
  KeyNicks nicks;
  state::OnceCell<NatClass> nat;

 private:
  rt::Executor ex_;
  rt::Latch stun_ready_;
  mutable std::mutex stun_mu_;
  std::vector<SockAddr> stun_servers_;
  rt::AsyncMutex cache_mu_;
  std::optional<std::pair<std::vector<std::string>, std::uint64_t>> cache_;
  std::mutex punched_mu_;
  std::set<std::uint64_t> punched_;
  std::mutex strangers_mu_;
  std::set<std::string> strangers_;
};

// ---- start-up (startup.cpp) --------------------------------------------------

// Binds, spawns the transport and starts the tunnels; never fails the start.
void setup_p2p(const std::shared_ptr<state::DaemonState>& st, const tosk_config::Config& cfg, rt::TaskSet& tasks);
void start_p2p_tunnels(const std::shared_ptr<state::DaemonState>& st, std::shared_ptr<tosk_p2p::Transport> transport,
                       tosk_p2p::EventReceiver events, bool ipv6_only, const tosk_config::Config& cfg,
                       rt::TaskSet& tasks);
// How long a stop waits for the close packets of its tunnels to go out.
inline constexpr std::chrono::milliseconds close_limit{1000};
// At a stop: the files still offered to peers end (as failed sends, kept
// for the user), then every tunnel is closed, so each peer hears at once
// that this daemon is gone rather than after its silence limit; waits up to
// `limit` for the closes to go out. Nothing without tunnels.
rt::Task<void> close_tunnels(std::shared_ptr<state::DaemonState> st,
                             std::chrono::steady_clock::duration limit = close_limit);
// The server texts to use: `TOSK_STUN_SERVERS` (split at ",", trimmed,
// empty pieces dropped), else the settings' list; none in IPv6-only mode.
std::vector<std::string> resolve_stun_servers(const tosk_config::Config& cfg, bool ipv6_only,
                                              const std::optional<std::string>& env_value);
// "host" → "host:3478" unless the text already ends in ":<port>" (digits,
// one optional leading "+", at most 65535).
std::string complete_stun_spec(std::string_view spec);
// Resolves `spec` (blocking) and appends the addresses not in `seen`.
void resolve_spec(std::string_view spec, std::vector<SockAddr>& seen, std::vector<SockAddr>& out);
// The connection timings, with `TOSK_TEST_TUNNEL_DEAD_SECS` applied.
tosk_p2p::Timings tunnel_timings(const std::optional<std::string>& dead_secs);
// Admission of unregistered first handshakes: a key some nick is known
// by, or a contact's verified key.
bool known_peer_key(const state::DaemonState& st, const PeerKey& key);

// ---- signalling helpers (signalling.cpp) -------------------------------------

// The texts that parse as socket addresses, in order.
std::vector<SockAddr> parse_candidates(const std::vector<std::string>& texts);
// What a peer offered us to punch or keep: parsed, routable, at most 8.
std::vector<SockAddr> peer_candidates(const std::vector<std::string>& texts);
tosk_protocol::signaling::ClientMsg dm_signal(std::string nick, tosk_protocol::Signal signal);
rt::Task<void> send_signal(std::shared_ptr<state::DaemonState> st, tosk_protocol::Signal signal, std::string nick,
                           std::optional<PeerKey> key);
// The keys an offer from `nick` may come from: a verified contact's
// verified key alone, else the contact's routing key, then the keys seen for
// the nick that may speak for it.
std::vector<PeerKey> admissible_keys(const state::DaemonState& st, const std::string& nick);
// An offer from a nick we hold no key for: in its own task (the relay's
// answer comes through the pump that handed us the offer), asks the relay
// for the nick's devices and answers with those keys admitted; unanswered
// when the relay lists none or does not reply in time.
void answer_stranger_later(std::shared_ptr<state::DaemonState> st, std::shared_ptr<P2pTunnels> t, std::string from,
                           std::uint64_t conn_id, std::vector<std::string> candidates);
// Whether endpoints recorded at `recorded_ms` are dialled at `now_ms`.
bool predial_fresh(std::optional<std::int64_t> recorded_ms, std::int64_t now_ms);
// Whether own candidates gathered at `gathered_ms` still serve at `now_ms`.
bool cache_fresh(std::uint64_t gathered_ms, std::uint64_t now_ms);
// The relay pump's hand-off of one received signal.
rt::Task<void> on_signal(std::shared_ptr<state::DaemonState> st, std::string from, tosk_protocol::Signal signal);

// ---- sending ---------------------------------------------------------------------

// Whether own candidates hold an address a peer could dial (parsed, with a
// port, routable); without one no attempt is opened.
bool offers_a_route(const std::vector<std::string>& candidates);

// Whether the transport holds a connection to the key known for `nick`.
bool has_live_tunnel(const state::DaemonState& st, const std::string& nick);

// ---- event loop (events.cpp) -----------------------------------------------------

rt::Task<rt::TaskKind> run_tunnel_events(std::shared_ptr<state::DaemonState> st, tosk_p2p::EventReceiver events);
rt::Task<void> deliver_inbound(std::shared_ptr<state::DaemonState> st, PeerKey key, Bytes payload);
rt::Task<void> handle_closed(std::shared_ptr<state::DaemonState> st, PeerKey key,
                             std::optional<tosk_p2p::conn::CloseReason> reason, std::uint64_t conn_id = 0);
rt::Task<void> handle_established(std::shared_ptr<state::DaemonState> st, PeerKey key, std::optional<SockAddr> addr);
// The nick a key is shown as: the contact whose key it is, the tunnels'
// nick when the key may speak for it, the daemon's, else the short
// fingerprint.
std::string display_nick(const state::DaemonState& st, const PeerKey& key);

// ---- inbound (inbound.cpp) -------------------------------------------------------

rt::Task<void> react_inbound(std::shared_ptr<state::DaemonState> st, std::string nick, std::optional<PeerKey> key,
                             tosk_protocol::peer::PeerMessage msg);
rt::Task<void> hand_to_reactor(std::shared_ptr<state::DaemonState> st, std::string nick, std::optional<PeerKey> key,
                               tosk_protocol::peer::PeerMessage msg);

// ---- sweeper and NAT probe (sweeper.cpp) ------------------------------------------

// Keys of attempts at least 20 s old at `now_ms`.
std::vector<PeerKey> stuck_attempts(const P2pTunnels& t, std::uint64_t now_ms);
// Gives up on every attempt at least 20 s old at `now_ms`.
void sweep_stuck_handshakes(std::shared_ptr<state::DaemonState> st, std::uint64_t now_ms);
// An attempt that failed, already out of `establishing`: the peer counts as
// unreachable directly for now, the transfers to it fail, and its waiting
// direct messages go through the relay in a task of their own, whose end
// publishes "p2p_unreachable" with what became of them.
void give_up_attempt(std::shared_ptr<state::DaemonState> st, P2pTunnels& t, const PeerKey& key,
                     Establishing attempt);
rt::Task<void> run_fallback_sweeper(std::shared_ptr<state::DaemonState> st);
rt::Task<rt::TaskKind> run_nat_probe(std::shared_ptr<state::DaemonState> st);
std::string diag_verdict(NatClass nat, bool ipv6_reachable);

}  // namespace tosk_daemon::tunnel
