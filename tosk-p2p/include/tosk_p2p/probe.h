// STUN binding transactions through the tunnel sockets, so the mappings seen
// are those of the tunnels, and the NAT class they imply. Answers reach a
// probe through `PendingProbes`, filled by the receive loops. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tosk_protocol/records_net_diag.h"
#include "tosk_protocol/stun.h"
#include "tosk_rt/asio.h"
#include "tosk_rt/sharded_map.h"
#include "tosk_p2p/clock.h"
#include "tosk_p2p/sock_addr.h"
#include "tosk_p2p/socket_set.h"
#include "tosk_p2p/timings.h"

namespace tosk_p2p {

using NatClass = tosk_protocol::NatClass;

struct TxIdHash {
  std::size_t operator()(const tosk_protocol::stun::TxId& id) const;
};

// Transaction id → the slot its answer goes to.
class PendingProbes {
 public:
  struct Slot;
  // Hands `mapped` to the transaction's waiter and forgets the transaction;
  // false when none was pending.
  bool fulfil(const tosk_protocol::stun::TxId& id, const SockAddr& mapped);
  // For the probe itself: registers (replacing) and forgets a transaction.
  void insert(const tosk_protocol::stun::TxId& id, std::shared_ptr<Slot> slot);
  void remove(const tosk_protocol::stun::TxId& id);
  std::size_t size() const { return map_.size(); }

 private:
  tosk_rt::ShardedMap<tosk_protocol::stun::TxId, std::shared_ptr<Slot>, TxIdHash> map_;
};

SockAddr to_sock_addr(const tosk_protocol::stun::Endpoint& ep);

namespace probe {

// What a probe needs of the transport.
struct ProbeContext {
  SocketSet sockets;
  std::shared_ptr<PendingProbes> pending;
  std::shared_ptr<Clock> clock;
  Timings timings;
};

// One binding transaction with `server`: up to `probe_attempts` sends of one
// request, each waited on `probe_wait`. None when there is no socket of the
// server's family (nothing sent), or no answer came.
tosk_rt::Task<std::optional<SockAddr>> reflexive_probe(ProbeContext ctx, SockAddr server);

// The IPv4 servers, each address once, first seen first.
std::vector<SockAddr> dedup_v4_servers(const std::vector<SockAddr>& servers);

// Probes the first three servers at once; every answer in the order the
// probes finish, duplicates kept.
tosk_rt::Task<std::vector<SockAddr>> probe_reflexive(ProbeContext ctx, std::vector<SockAddr> servers);

// Probes every server of the list at once; answers in finish order.
tosk_rt::Task<std::vector<SockAddr>> probe_all(ProbeContext ctx, std::vector<SockAddr> servers);

// The NAT class the answers imply, given the IPs of our IPv4 host candidates
// and the IPv4 socket's port (none without an IPv4 socket).
NatClass classify_from_reflexive(const std::vector<SockAddr>& answers, const std::vector<IpAddr>& local_v4,
                                 std::optional<std::uint16_t> v4_port);

}  // namespace probe
}  // namespace tosk_p2p
