// The daemon's single owner of the tunnel UDP sockets: one receive loop per
// socket tells STUN answers from tunnel packets and routes each packet to its
// connection; first handshake messages of unknown conn ids become responder
// connections only for admitted keys; outgoing connections, hole punching,
// payloads and STUN go through here. Responders are bounded per key and in
// all, and a message 1 replayed under another conn id is refused. Connections report through one
// `TunnelEvent` queue. Nothing here ever waits on a connection. Thread-safe;
// shared by reference counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_rt/asio.h"
#include "tosk_p2p/admission.h"
#include "tosk_p2p/clock.h"
#include "tosk_p2p/conn_maps.h"
#include "tosk_p2p/conn_queue.h"
#include "tosk_p2p/event_queue.h"
#include "tosk_p2p/first_message_guard.h"
#include "tosk_p2p/probe.h"
#include "tosk_p2p/responder_slots.h"
#include "tosk_p2p/sock_addr.h"
#include "tosk_p2p/socket_set.h"
#include "tosk_p2p/timings.h"

namespace tosk_p2p {

class Transport;

// The largest framed payload a tunnel carries: a 65507-byte IPv4 UDP payload
// less the 18-byte data header and the 16-byte tag.
inline constexpr std::size_t max_frame_bytes = 65473;

// What a new connection task gets: an initiator has `peer`, a responder not.
struct ConnStart {
  std::uint64_t conn_id = 0;
  std::optional<tosk_protocol::PeerKey> peer;
  std::vector<SockAddr> candidates;
  ConnReceiver commands;
  std::shared_ptr<Transport> transport;
  // A responder's place among the live ones; the task holds it to its end.
  std::shared_ptr<void> slot;
};
// Spawns the connection task (detached); `start_connection` unless a test
// puts a stand-in there.
using ConnStarter = std::function<void(ConnStart)>;

struct TransportOptions {
  Timings timings;
  // The steady clock when empty.
  std::shared_ptr<Clock> clock;
  // Admission of unregistered conn ids; none admits nobody.
  KnownKey known_key;
  // The first-message read; the Noise one when empty.
  ReadInitiatorKey read_initiator_key;
  // The connection task (`start_connection`) when empty.
  ConnStarter start_conn;
};

struct BoundSockets {
  std::optional<UdpSocket> ipv4;
  std::optional<UdpSocket> ipv6;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Binds "0.0.0.0:0" and "[::]:0" (IPv6-only); a family that fails is left
  // out (logged at trace level); neither is an error. With `ipv6_only`, only
  // the IPv6 socket, whose failure is the error.
  static tosk_protocol::Result<BoundSockets> bind_dual(tosk_rt::Executor ex, bool ipv6_only);

  // Starts one receive loop per socket, IPv4 first. At least one socket.
  static std::pair<std::shared_ptr<Transport>, EventReceiver> spawn(
      tosk_rt::Executor ex, tosk_protocol::crypto::X25519Secret static_key, std::optional<UdpSocket> ipv4,
      std::optional<UdpSocket> ipv6, TransportOptions options = {});

  // Starts an initiator toward `peer`, dialling `candidates` in order. A live
  // connection under the same id loses its handle.
  void connect_candidates(const tosk_protocol::PeerKey& peer, std::uint64_t conn_id,
                          std::vector<SockAddr> candidates);
  // Admits `conn_id` for a first message from one of `keys` until
  // `lifetime` has passed, within the share of `owner` (the offering nick,
  // a stranger's giving way to a contact's when the registry is full);
  // a timer drops it then, whether or not anything comes.
  void expect_responder(std::uint64_t conn_id, std::string owner, std::vector<tosk_protocol::PeerKey> keys,
                        Duration lifetime, Standing standing = Standing::stranger);
  // Conn ids registered and not yet expired, taken or forgotten.
  std::size_t registered_responders() const { return registry_.size(); }
  // A detached task: `punch_rounds` times one punch to every candidate.
  void punch(std::uint64_t conn_id, std::vector<SockAddr> candidates);
  // Frames the payload and appends it to the newest connection of `peer`;
  // false without a connection, above `max_frame_bytes` framed, or when its
  // list is full. Never waits.
  bool send_to_peer(const tosk_protocol::PeerKey& peer, tosk_protocol::ByteView payload);
  // Ends every connection, as a daemon that stops does: each sends its peer
  // one close packet (so the peer learns at once, instead of after its
  // silence limit) and reports Closed with "channel_closed". From then on
  // no connection starts, outgoing or answering.
  void close_all();
  // Whether a connection of some key has not ended yet (after `close_all`:
  // whether a close may still be on its way).
  bool any_peer_connection() const { return conns_->any_peer(); }
  // A connection of `peer` exists: with its session up, or still in its
  // handshake.
  bool has_conn(const tosk_protocol::PeerKey& peer) const;
  // A connection of `peer` has finished its handshake. Until then what is
  // handed to it waits inside it and is lost if the handshake gives up.
  bool has_session(const tosk_protocol::PeerKey& peer) const;

  std::optional<SockAddr> v4_local() const;
  std::optional<SockAddr> v6_local() const;
  std::vector<SockAddr> local_candidates() const;
  bool ipv6_reachable() const;
  // Mapped addresses seen by every IPv4 server (IPv6 ones skipped), each once,
  // in the order the probes finish.
  tosk_rt::Task<std::vector<SockAddr>> reflexive_addrs(std::vector<SockAddr> servers);
  tosk_rt::Task<NatClass> classify_nat(std::vector<SockAddr> servers);

  // Routes one received datagram; never waits. `budget` is the receiving
  // socket's allowance for reading first messages of unregistered ids.
  void on_datagram(tosk_protocol::ByteView datagram, const SockAddr& from, ReadBudget& budget);

  // The shared parts, for connections.
  const SocketSet& sockets() const { return sockets_; }
  ConnMaps& conns() { return *conns_; }
  const std::shared_ptr<ConnMaps>& conn_maps() const { return conns_; }
  const EventSender& events() const { return events_; }
  const std::shared_ptr<PendingProbes>& pending() const { return pending_; }
  const tosk_protocol::crypto::X25519Secret& static_key() const { return static_key_; }
  const Timings& timings() const { return options_.timings; }
  const std::shared_ptr<Clock>& clock() const { return options_.clock; }
  const tosk_rt::Executor& executor() const { return ex_; }
  probe::ProbeContext probe_context() const;

  Transport(tosk_rt::Executor ex, tosk_protocol::crypto::X25519Secret static_key, SocketSet sockets,
            EventSender events, TransportOptions options);

 private:
  // The initiator's key when the message reads and the key may open a
  // connection under this id.
  std::optional<tosk_protocol::PeerKey> admit(std::uint64_t conn_id, tosk_protocol::ByteView message,
                                              ReadBudget& budget);
  void start_responder(std::uint64_t conn_id, const SockAddr& from, tosk_protocol::p2p::Packet packet,
                       std::shared_ptr<void> slot);
  // Drops expired registrations as they expire, until none is left; holds
  // the transport only between sleeps.
  static tosk_rt::Task<void> sweep_registrations(std::weak_ptr<Transport> weak);

  tosk_rt::Executor ex_;
  tosk_protocol::crypto::X25519Secret static_key_;
  SocketSet sockets_;
  std::shared_ptr<ConnMaps> conns_ = std::make_shared<ConnMaps>();
  EventSender events_;
  std::shared_ptr<PendingProbes> pending_ = std::make_shared<PendingProbes>();
  ResponderRegistry registry_;
  TransportOptions options_;
  std::shared_ptr<ResponderSlots> slots_;
  std::unique_ptr<FirstMessageGuard> first_messages_;
  std::atomic<bool> closed_{false};  // set once by `close_all`
};

}  // namespace tosk_p2p
