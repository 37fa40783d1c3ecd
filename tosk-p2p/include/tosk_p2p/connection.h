// The rules of one tunnel connection, without I/O or waiting: fed the time
// and one input (start, a datagram, a payload, a tick, the end of its
// commands), it answers with what to do, in order: datagrams to send, events
// to report, a peer key to enter, pauses. Its task (connection_task.h) only
// carries those out and waits for the next input, so every timing rule is
// checked here on plain values.
//
// The peer's address is fixed only by an authenticated packet: the source of
// a message 2 that reads (initiator) or of the message 1 that reads
// (responder). Only what the peer proved counts as life: a handshake message
// that reads, data that decrypts, and, once the session is up, the
// keep-alive punches and acknowledgements from the proven address.
//
// A message 1 can be replayed by anyone who saw it, so a responder's fresh
// session is entered behind the key's other connections and becomes the
// newest only when the first data from the peer decrypts.
// A responder sends message 2 once, then only in answer to the same message 1
// from that address; it never resends on ticks. Single owner, not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/p2p.h"
#include "tosk_p2p/clock.h"
#include "tosk_p2p/crypto/handshake.h"
#include "tosk_p2p/crypto/session.h"
#include "tosk_p2p/events.h"
#include "tosk_p2p/reliable/receiver.h"
#include "tosk_p2p/reliable/sender.h"
#include "tosk_p2p/sock_addr.h"
#include "tosk_p2p/timings.h"

namespace tosk_p2p::conn {

namespace action {
// One encoded packet to one address.
struct Send {
  SockAddr to;
  tosk_protocol::Bytes datagram;
};
// An event for the daemon's queue.
struct Report {
  TunnelEvent event;
};
// Enter the connection under the peer's key: as the newest of that key, or,
// with `behind`, after every connection the key already has (used only
// once those are gone).
struct EnterPeer {
  tosk_protocol::PeerKey key;
  bool behind = false;
};
// Wait this long before the next action; nothing else is handled meanwhile.
struct Pause {
  Duration length;
};
}  // namespace action

using Action = std::variant<action::Send, action::Report, action::EnterPeer, action::Pause>;
using Actions = std::vector<Action>;

class Connection {
 public:
  // An initiator has `peer`; a responder has none and learns it from
  // message 1. `now` is the creation time, the start of both silence clocks.
  Connection(std::uint64_t conn_id, std::optional<tosk_protocol::PeerKey> peer,
             tosk_protocol::crypto::X25519Secret static_key, std::vector<SockAddr> candidates, Timings timings,
             Instant now);

  // Initiator: builds the handshake and sends message 1; a failure sets
  // closing with "handshake_error". Responder: nothing.
  Actions start(Instant now);
  Actions on_datagram(Instant now, const SockAddr& from, tosk_protocol::p2p::Packet packet);
  // One payload already in its compression frame: sent with a session,
  // queued before it.
  Actions on_send(Instant now, tosk_protocol::Bytes framed);
  Actions on_tick(Instant now);
  // Every handle of the command queue is gone: one close packet, then
  // closing with "channel_closed".
  Actions on_commands_closed(Instant now);
  // The last report, taking the close reason.
  tunnel_event::Closed closed();

  bool closing() const { return closing_; }
  std::optional<CloseReason> close_reason() const { return close_reason_; }
  std::uint64_t conn_id() const { return conn_id_; }
  bool responder() const { return responder_; }
  const std::optional<tosk_protocol::PeerKey>& peer() const { return peer_; }
  const std::optional<SockAddr>& addr() const { return addr_; }
  bool established() const { return session_.has_value(); }
  std::size_t queued() const { return queued_.size(); }
  std::size_t buffered_bytes() const { return receiver_.buffered_bytes(); }

 private:
  void send(Actions& out, Instant now, const tosk_protocol::p2p::Packet& packet);
  void close(CloseReason reason);
  void transmit(Actions& out, Instant now, tosk_protocol::Bytes framed);
  void on_handshake(Actions& out, Instant now, const SockAddr& from, std::uint8_t step,
                    tosk_protocol::Bytes message);
  void answer_repeat(Actions& out, Instant now, const SockAddr& from, const tosk_protocol::Bytes& message);
  void finalize(Actions& out, Instant now);
  void on_data(Actions& out, Instant now, std::uint64_t seq, tosk_protocol::Bytes ciphertext);
  tosk_protocol::PeerKey peer_or_zero() const { return peer_.value_or(tosk_protocol::PeerKey{}); }

  std::uint64_t conn_id_;
  bool responder_;
  std::optional<tosk_protocol::PeerKey> peer_;
  tosk_protocol::crypto::X25519Secret static_key_;
  std::vector<SockAddr> candidates_;
  Timings timings_;
  std::optional<SockAddr> addr_;
  std::optional<crypto::noise::Handshake> handshake_;
  std::optional<crypto::noise::Session> session_;
  // The last handshake message sent, kept for resending: message 1 on ticks
  // (initiator), message 2 in answer to `first_message_` (responder).
  std::optional<tosk_protocol::p2p::Handshake> stored_;
  std::uint32_t handshake_sends_ = 0;
  // The message 1 a responder answered.
  tosk_protocol::Bytes first_message_;
  reliable::ReliableSender sender_;
  reliable::ReliableReceiver receiver_;
  std::vector<tosk_protocol::Bytes> queued_;
  Instant last_recv_;
  Instant last_send_;
  bool announced_ = false;
  // A responder whose peer has sent data that decrypted.
  bool confirmed_ = false;
  bool closing_ = false;
  std::optional<CloseReason> close_reason_;
};

}  // namespace tosk_p2p::conn
