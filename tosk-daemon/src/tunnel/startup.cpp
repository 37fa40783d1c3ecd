// Start-up of the tunnels: bind, spawn the transport, store the manager and
// start its tasks. STUN names resolve in the background so a slow resolver
// never delays the daemon's ready line; everything that needs the servers
// waits for them. At a stop, the tunnels are closed.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/log.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::tunnel {

namespace log = tosk_protocol::log;
namespace asio = boost::asio;

// The name map is given a keep-alive test: a key's nick stays known while the transport holds a
// connection for it or an attempt is still establishing. The lambda captures this and only reads
// the transport and the attempts when it is called later.
P2pTunnels::P2pTunnels(rt::Executor ex, std::shared_ptr<tosk_p2p::Transport> t)
    : transport(std::move(t)),
      nicks([this](const PeerKey& key) { return transport->has_conn(key) || establishing.contains(key); }),
      ex_(ex),
      cache_mu_(ex) {}

// Only the first call counts. Once the ready event has fired, any later list is dropped. The list
// is stored under the lock, and the event fires after the lock is released.
void P2pTunnels::set_stun_servers(std::vector<SockAddr> servers) {
  {
    std::lock_guard lock(stun_mu_);
    if (stun_ready_.fired()) return;
    stun_servers_ = std::move(servers);
  }
  stun_ready_.trigger();
}

// Every user of the servers waits here until the background resolution has handed over a list.
// That includes candidate gathering, the NAT probe and diagnostics. If resolution failed, the list
// they get is empty. Each caller gets its own copy, read under the lock.
rt::Task<std::vector<SockAddr>> P2pTunnels::stun_servers() {
  auto ready = stun_ready_.wait(ex_);
  co_await std::move(ready);
  std::lock_guard lock(stun_mu_);
  co_return stun_servers_;
}

// True only the first time a conn id is seen, so an offer's answerer and an answer's receiver each
// punch at most once per attempt.
bool P2pTunnels::first_punch(std::uint64_t conn_id) {
  std::lock_guard lock(punched_mu_);
  // Only recent ids matter: a conn id is fresh per attempt.
  if (punched_.size() >= 4096) punched_.erase(punched_.begin());
  return punched_.insert(conn_id).second;
}

// Each peer that has an outgoing file send is ended once, because the set removes duplicate nicks.
// After that, every tunnel connection is closed. It then polls every 10 ms until no peer
// connection remains or the limit passes. If a sleep returns false, it stops waiting at once.
rt::Task<void> close_tunnels(std::shared_ptr<state::DaemonState> st, std::chrono::steady_clock::duration limit) {
  std::set<std::string> peers;
  st->transfers.for_each([&](const TransferId&, const TransferEntry& e) {
    if (const auto* s = std::get_if<TransferEntry::Sending>(&e.value)) peers.insert(s->peer);
  });
  for (const auto& nick : peers) end_sends_to(st, nick, SendEnd::stopping);
  auto tunnels = st->tunnels.get();
  if (!tunnels) co_return;
  const auto transport = (*tunnels)->transport;
  transport->close_all();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (transport->any_peer_connection() && std::chrono::steady_clock::now() < until) {
    if (!co_await rt::sleep_for(std::chrono::milliseconds(10))) co_return;
  }
}

// With IPv6 only, no STUN servers are used. A valid-UTF-8 environment value replaces the config
// list. It is split on commas, each piece is trimmed of whitespace, and blank pieces are dropped.
// For example, " stun1 , ,stun2:3478" gives {"stun1", "stun2:3478"}. An empty value gives an empty
// list. A value that is not valid UTF-8 falls back to the config.
std::vector<std::string> resolve_stun_servers(const tosk_config::Config& cfg, bool ipv6_only,
                                              const std::optional<std::string>& env_value) {
  if (ipv6_only) return {};
  if (env_value && tosk_protocol::valid_utf8(*env_value)) {
    std::vector<std::string> out;
    std::string_view rest = *env_value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      const auto first = piece.find_first_not_of(" \t\r\n\f\v");
      if (first != std::string_view::npos) {
        const auto last = piece.find_last_not_of(" \t\r\n\f\v");
        out.emplace_back(piece.substr(first, last - first + 1));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  return cfg.stun_servers;
}

namespace {

// Accepts an optional '+' and then digits only, with a value up to 65535. Leading zeros are
// skipped before the length check. So "000080" passes as 80, "0" passes, "99999" fails on value
// and "123456" fails on length. The five-digit cap also keeps from_chars within unsigned range.
bool is_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros do not make a port longer than it is.
  const auto nz = s.find_first_not_of('0');
  if (nz == std::string_view::npos) return true;
  s.remove_prefix(nz);
  if (s.size() > 5) return false;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v <= 65535;
}

// Any family other than AF_INET is read as IPv6. Its only caller passes just IPv4 or IPv6 entries.
// Port and flow info are converted from network byte order, and the scope id is copied unchanged.
SockAddr from_sockaddr(const sockaddr* sa) {
  SockAddr out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.bytes.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
  }
  return out;
}

// Resolves every text on the blocking pool, then hands the list over.
rt::Task<void> resolve_in_background(std::shared_ptr<P2pTunnels> t, std::vector<std::string> specs) {
  auto job = [specs = std::move(specs)] {
    std::vector<SockAddr> seen, out;
    for (const auto& s : specs) resolve_spec(s, seen, out);
    return out;
  };
  std::vector<SockAddr> servers;
  try {
    auto resolved = tosk_rt::run_blocking(std::move(job));
    servers = co_await std::move(resolved);
  } catch (const std::exception& e) {
    log::warn("STUN server resolution failed", {{"error", e.what()}});
  }
  t->set_stun_servers(std::move(servers));
}

}  // namespace

// The default port is appended unless the text after the last colon is a valid port. For example,
// "stun:3478" is kept as it is. "[::1]" ends in "1]", which is not a port, so it becomes "[::1]:"
// followed by the default port.
std::string complete_stun_spec(std::string_view spec) {
  const auto colon = spec.rfind(':');
  if (colon != std::string_view::npos && is_port(spec.substr(colon + 1))) return std::string(spec);
  return fmt::format("{}:{}", spec, default_stun_port);
}

// Splits at the last colon. It drops a '+' from the port and brackets around the host, then asks
// for UDP addresses of either family. Entries that are neither IPv4 nor IPv6, and addresses
// already seen, are skipped. A lookup failure is logged and adds nothing.
void resolve_spec(std::string_view spec, std::vector<SockAddr>& seen, std::vector<SockAddr>& out) {
  const std::string full = complete_stun_spec(spec);
  const auto colon = full.rfind(':');
  std::string host = full.substr(0, colon);
  std::string port = full.substr(colon + 1);
  if (port.starts_with('+')) port.erase(0, 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    log::warn("failed to resolve STUN server", {{"server", full}, {"error", std::string(::gai_strerror(rc))}});
    return;
  }
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const SockAddr a = from_sockaddr(ai->ai_addr);
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
}

// The defaults stand unless the text parses entirely as a positive number. So "0", "12x" and an
// empty string all leave them unchanged. The data tries are the dead time divided by the
// retransmit interval, and at least 1. For example, 3 s over a 1 s interval gives 3. An interval
// longer than the dead time gives 0, which is raised to 1.
tosk_p2p::Timings tunnel_timings(const std::optional<std::string>& dead_secs) {
  tosk_p2p::Timings t;
  if (!dead_secs) return t;
  unsigned secs = 0;
  const auto* end = dead_secs->data() + dead_secs->size();
  if (auto [p, ec] = std::from_chars(dead_secs->data(), end, secs); ec != std::errc() || p != end || secs == 0) {
    return t;
  }
  t.dead_after = std::chrono::seconds(secs);
  const auto tries = std::chrono::milliseconds(std::chrono::seconds(secs)) / t.retransmit_after;
  t.data_tries = static_cast<std::uint32_t>(std::max<std::int64_t>(1, tries));
  return t;
}

// A key is known if it maps to a nick, or if any contact lists it as a verified key.
bool known_peer_key(const state::DaemonState& st, const PeerKey& key) {
  if (st.nick_for_peer_key(key)) return true;
  bool verified = false;
  st.contacts.for_each([&](const std::string&, const tosk_config::contacts::Contact& c) {
    if (c.is_verified_key(key)) verified = true;
  });
  return verified;
}

// If a manager is already stored, it returns before spawning anything. Resolution runs detached on
// its own strand so start-up does not wait for it. The NAT probe and candidate gathering wait on
// the ready event instead.
void start_p2p_tunnels(const std::shared_ptr<state::DaemonState>& st, std::shared_ptr<tosk_p2p::Transport> transport,
                       tosk_p2p::EventReceiver events, bool ipv6_only, const tosk_config::Config& cfg,
                       rt::TaskSet& tasks) {
  auto specs = resolve_stun_servers(cfg, ipv6_only, st->env.raw("TOSK_STUN_SERVERS"));
  auto t = std::make_shared<P2pTunnels>(st->executor, std::move(transport));
  if (!st->tunnels.set(t)) return;
  asio::co_spawn(asio::make_strand(st->executor), resolve_in_background(t, std::move(specs)), asio::detached);
  tasks.spawn(run_tunnel_events(st, std::move(events)));
  tasks.spawn_forever("fallback_sweeper", run_fallback_sweeper(st));
  log::info("p2p tunnel transport ready", {{"ipv6_only", ipv6_only}});
  tasks.spawn(run_nat_probe(st));
}

// If the bind fails, no manager is stored. Incoming offers are then answered with an empty
// candidate list. The key check holds only a weak pointer, so the transport does not keep the
// daemon state alive, and it returns false once that state is gone.
void setup_p2p(const std::shared_ptr<state::DaemonState>& st, const tosk_config::Config& cfg, rt::TaskSet& tasks) {
  auto secret = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  const bool ipv6_only = cfg.p2p_ipv6_only;
  auto bound = tosk_p2p::Transport::bind_dual(st->executor, ipv6_only);
  if (!bound) {
    log::warn("p2p transport bind failed; tunnels disabled", {{"error", bound.error().message()}});
    return;
  }
  tosk_p2p::TransportOptions options;
  options.timings = tunnel_timings(st->env.get("TOSK_TEST_TUNNEL_DEAD_SECS"));
  std::weak_ptr<state::DaemonState> weak = st;
  options.known_key = [weak](const PeerKey& key) {
    auto s = weak.lock();
    return s && known_peer_key(*s, key);
  };
  auto [transport, events] = tosk_p2p::Transport::spawn(st->executor, std::move(secret), std::move(bound->ipv4),
                                                        std::move(bound->ipv6), std::move(options));
  start_p2p_tunnels(st, std::move(transport), std::move(events), ipv6_only, cfg, tasks);
}

}  // namespace tosk_daemon::tunnel
