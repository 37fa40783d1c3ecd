/*
 * Models one peer connection as a state machine that does no I/O: each event method takes the
 * current time and returns Actions (datagrams to send, events to report, peer-map entries, pauses)
 * for the caller to carry out in order. A connection built with a peer key is the initiator of a
 * Noise IK handshake and sends message 1 to every candidate address; one built without a key is
 * the responder. The first address whose handshake message authenticates becomes the only one
 * heard. After the handshake, frames are encrypted and numbered through sender_ and receiver_,
 * while ticks drive resends, keep-alives and timeouts.
 */
#include "tosk_p2p/connection.h"

#include <chrono>

#include "tosk_protocol/compress.h"
#include "tosk_protocol/log.h"

namespace tosk_p2p::conn {

namespace log = tosk_protocol::log;
namespace p2p = tosk_protocol::p2p;
namespace noise = crypto::noise;
using tosk_protocol::Bytes;
using tosk_protocol::PeerKey;

namespace {

// Whole seconds from `since` to `now`, 0 when the clock is behind.
std::int64_t whole_seconds(Instant now, Instant since) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Timings are compared in whole seconds. A keepalive of 1500 ms counts as 1 s, and 1.2 s since the
// last send truncates to 1 s, which already meets it.
std::int64_t whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

Connection::Connection(std::uint64_t conn_id, std::optional<PeerKey> peer,
                       tosk_protocol::crypto::X25519Secret static_key, std::vector<SockAddr> candidates,
                       Timings timings, Instant now)
    : conn_id_(conn_id),
      responder_(!peer),
      peer_(peer),
      static_key_(std::move(static_key)),
      candidates_(std::move(candidates)),
      timings_(timings),
      last_recv_(now),
      last_send_(now) {}

void Connection::close(CloseReason reason) {
  // The first cause is the one reported.
  if (!closing_) close_reason_ = reason;
  // Once set, closing_ stays set, and run_connection's loop ends on it.
  closing_ = true;
}

void Connection::send(Actions& out, Instant now, const p2p::Packet& packet) {
  Bytes bytes = packet.encode();
  if (addr_) {
    out.push_back(action::Send{*addr_, std::move(bytes)});
  } else {
    // Until an address is proven, each candidate gets its own copy: three candidates give three
    // Send actions, and the last one takes the moved bytes.
    for (std::size_t i = 0; i < candidates_.size(); ++i)
      out.push_back(action::Send{candidates_[i], i + 1 == candidates_.size() ? std::move(bytes) : bytes});
  }
  last_send_ = now;
}

Actions Connection::start(Instant now) {
  Actions out;
  // The responder waits for message 1 and does nothing here.
  if (responder_) return out;
  auto fail = [&](const tosk_protocol::Error& e) {
    log::debug("p2p: initiator handshake start failed", {{"conn_id", conn_id_}, {"error", e.message()}});
    close(CloseReason::HandshakeError);
    // Returns the actions gathered so far, which are none at this point.
    return std::move(out);
  };
  auto hs = noise::Handshake::initiator_ik(static_key_, *peer_);
  if (!hs) return fail(hs.error());
  auto message1 = hs->write_message({});
  if (!message1) return fail(message1.error());
  handshake_ = std::move(*hs);
  // Kept so ticks can resend message 1 until message 2 arrives.
  stored_ = p2p::Handshake{0, std::move(*message1)};
  // Counts sends, the first one included, against timings_.handshake_sends.
  handshake_sends_ = 1;
  send(out, now, p2p::Packet{conn_id_, *stored_});
  return out;
}

Actions Connection::on_datagram(Instant now, const SockAddr& from, p2p::Packet packet) {
  Actions out;
  // Only the address that proved itself is heard once it is known.
  if (addr_ && *addr_ != from) return out;
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, p2p::Handshake>) {
          on_handshake(out, now, from, body.step, std::move(body.payload));
        } else if constexpr (std::is_same_v<T, p2p::Data>) {
          // Data before the session is dropped because there are no keys to check it with.
          if (session_) on_data(out, now, body.seq, std::move(body.payload));
        } else if constexpr (std::is_same_v<T, p2p::Ack>) {
          if (!session_) return;
          sender_.on_ack(body.acked);
          last_recv_ = now;
        } else if constexpr (std::is_same_v<T, p2p::Punch>) {
          // The keep-alive: unauthenticated, but only the proven address is
          // heard once the session is up.
          if (session_) last_recv_ = now;
        } else if constexpr (std::is_same_v<T, p2p::Close>) {
          // Unauthenticated: before the session anyone could send it.
          if (session_) close(CloseReason::ClosePacket);
        }
      },
      packet.body);
  return out;
}

void Connection::on_handshake(Actions& out, Instant now, const SockAddr& from, std::uint8_t step, Bytes message) {
  // Once the responder's session is up, the only thing it answers is a repeat of message 1.
  if (responder_ && session_) {
    answer_repeat(out, now, from, message);
    return;
  }
  // The responder builds its handshake state lazily, on the first handshake message.
  if (responder_ && !handshake_) {
    auto hs = noise::Handshake::responder_ik(static_key_);
    if (!hs) {
      log::debug("p2p: responder build failed", {{"conn_id", conn_id_}, {"error", hs.error().message()}});
      close(CloseReason::HandshakeError);
      return;
    }
    handshake_ = std::move(*hs);
  }
  if (!handshake_) return;  // an initiator after completion
  auto read = handshake_->read_message(message);
  if (!read) {
    // Forged, garbled or repeated: the handshake is as it was.
    log::trace("p2p: dropping bad/dup handshake msg", {{"conn_id", conn_id_}, {"index", step}});
    return;
  }
  // The address is set only after a successful read, so a forged message cannot redirect the
  // connection.
  addr_ = from;
  last_recv_ = now;
  if (responder_) {
    auto message2 = handshake_->write_message({});
    if (!message2) {
      log::debug("p2p: responder write failed", {{"conn_id", conn_id_}, {"error", message2.error().message()}});
      close(CloseReason::HandshakeError);
      return;
    }
    // Kept so answer_repeat can tell a resend of this message from anything else.
    first_message_ = std::move(message);
    stored_ = p2p::Handshake{1, std::move(*message2)};
    handshake_sends_ = 1;
    send(out, now, p2p::Packet{conn_id_, *stored_});
  } else {
    // Message 2 has reached the initiator, so ticks stop resending message 1.
    stored_.reset();
  }
  // Each side finishes on a different step: the responder after writing message 2, the initiator
  // after reading it.
  if (handshake_->is_finished()) finalize(out, now);
}

void Connection::answer_repeat(Actions& out, Instant now, const SockAddr& from, const Bytes& message) {
  // The initiator resends message 1 until message 2 reaches it; answer only
  // that message, from the address it came from.
  if (!stored_ || from != *addr_ || message != first_message_) return;
  ++handshake_sends_;
  send(out, now, p2p::Packet{conn_id_, *stored_});
}

void Connection::finalize(Actions& out, Instant now) {
  noise::Handshake hs = std::move(*handshake_);
  // Clearing handshake_ makes any later handshake message to an initiator a no-op.
  handshake_.reset();
  std::optional<PeerKey> learned = hs.remote_static();
  auto session = std::move(hs).into_session();
  if (!session) {
    log::debug("p2p: into_session failed", {{"conn_id", conn_id_}, {"error", session.error().message()}});
    close(CloseReason::HandshakeError);
    return;
  }
  session_ = std::move(*session);
  if (learned) {
    // For the responder this is the initiator's key, first learned from message 1.
    peer_ = *learned;
    // The second field is responder_: a responder's entry goes behind the peer's other connections
    // until data proves the session (see on_data).
    out.push_back(action::EnterPeer{*learned, responder_});
  }
  if (!announced_) {
    announced_ = true;
    out.push_back(action::Report{tunnel_event::Established{addr_, peer_or_zero(), conn_id_}});
  }
  // Frames that on_send queued before the session are sent now, in order.
  auto queued = std::move(queued_);
  queued_.clear();
  for (auto& framed : queued) transmit(out, now, std::move(framed));
  // A few punches keep the fresh mapping open while the peer settles.
  for (int i = 0; i < 3; ++i) {
    // Three punches go out, each followed by a pause of settle_punch_interval that the task sleeps
    // through.
    send(out, now, p2p::Packet{conn_id_, p2p::Punch{}});
    out.push_back(action::Pause{timings_.settle_punch_interval});
  }
}

Actions Connection::on_send(Instant now, Bytes framed) {
  Actions out;
  if (session_) transmit(out, now, std::move(framed));
  else queued_.push_back(std::move(framed));
  return out;
}

void Connection::transmit(Actions& out, Instant now, Bytes framed) {
  if (!session_) return;
  auto ciphertext = session_->encrypt(framed);
  if (!ciphertext) {
    log::debug("p2p: encrypt failed", {{"conn_id", conn_id_}, {"error", ciphertext.error().message()}});
    return;
  }
  // The sender assigns the sequence number, and due_retransmits can later hand back the same
  // ciphertext.
  const std::uint64_t seq = sender_.on_send(*ciphertext, now);
  send(out, now, p2p::Packet{conn_id_, p2p::Data{seq, std::move(*ciphertext)}});
}

void Connection::on_data(Actions& out, Instant now, std::uint64_t seq, Bytes ciphertext) {
  Bytes checked;
  // A sequence the receiver does not want is passed on with empty bytes, so its reply, including
  // any ack, is still produced.
  if (receiver_.wants(seq)) {
    // Decrypted on arrival: only data that proved its origin is kept while
    // it waits for a gap to fill.
    auto plain = session_->decrypt_nth(seq, ciphertext);
    if (!plain) {
      log::debug("p2p: decrypt failed, closing", {{"conn_id", conn_id_}, {"error", plain.error().message()}});
      close(CloseReason::DecryptError);
      return;
    }
    checked = std::move(*plain);
    last_recv_ = now;
    // The responder's first authenticated data proves the initiator holds the session. This
    // EnterPeer leaves the behind flag unset, so add_peer moves the id to the back of the list,
    // where it is tried first.
    if (responder_ && !confirmed_ && peer_) {
      confirmed_ = true;
      out.push_back(action::EnterPeer{*peer_});
    }
  }
  auto got = receiver_.on_data(seq, std::move(checked));
  if (got.ack) send(out, now, p2p::Packet{conn_id_, p2p::Ack{*got.ack}});
  for (auto& plain : got.released) {
    auto payload = tosk_protocol::compress::unframe(plain);
    if (!payload) {
      log::debug("p2p: bad inner frame, closing", {{"conn_id", conn_id_}, {"error", payload.error().display()}});
      close(CloseReason::UnframeError);
      // Closing does not stop the loop: later released messages are still unframed and reported.
      continue;
    }
    out.push_back(action::Report{tunnel_event::Message{peer_or_zero(), std::move(*payload), conn_id_}});
  }
}

Actions Connection::on_tick(Instant now) {
  Actions out;
  // Retransmits come first, so they still go out even if the connection dies on this tick.
  for (auto& [seq, bytes] : sender_.due_retransmits(now, timings_.retransmit_after))
    send(out, now, p2p::Packet{conn_id_, p2p::Data{seq, std::move(bytes)}});
  if (sender_.is_dead(timings_.data_tries)) {
    log::debug("p2p: peer unresponsive (data), closing", {{"conn_id", conn_id_}});
    close(CloseReason::DeadTimeout);
    return out;
  }
  // Only a handshake still waiting for its answer resends on ticks.
  if (stored_ && !session_) {
    // With handshake_sends at 5, the first send counts 1 and ticks make sends 2 to 5. The next
    // tick goes over the limit and closes, so at most five sends go out.
    if (++handshake_sends_ > timings_.handshake_sends) {
      log::debug("p2p: handshake gave up", {{"conn_id", conn_id_}});
      close(CloseReason::HandshakeError);
      return out;
    }
    send(out, now, p2p::Packet{conn_id_, *stored_});
  }
  if (session_ && whole_seconds(now, last_send_) >= whole_seconds(timings_.keepalive))
    send(out, now, p2p::Packet{conn_id_, p2p::Punch{}});
  // This check is also in whole seconds. Nothing heard for dead_after closes the connection,
  // during the handshake or after it.
  if (whole_seconds(now, last_recv_) >= whole_seconds(timings_.dead_after)) {
    log::debug("p2p: dead timeout, closing", {{"conn_id", conn_id_}});
    close(CloseReason::DeadTimeout);
  }
  return out;
}

Actions Connection::on_commands_closed(Instant now) {
  Actions out;
  // A Close packet tells the peer before this side stops.
  send(out, now, p2p::Packet{conn_id_, p2p::Close{}});
  close(CloseReason::ChannelClosed);
  return out;
}

tunnel_event::Closed Connection::closed() {
  auto reason = close_reason_;
  // Reset so the reason is reported at most once; a second call gets none.
  close_reason_.reset();
  return tunnel_event::Closed{conn_id_, peer_, reason};
}

}  // namespace tosk_p2p::conn
