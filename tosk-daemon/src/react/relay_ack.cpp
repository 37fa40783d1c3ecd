/*
 * Sends a peer Ack for a message id back to one device of a nick. The encoded Ack is sealed
 * through the relay and queued on the outbox's receipt lane; if sealing fails, nothing is sent.
 * The showing variant sends only when the device is newly added to the state's relay_acks_shown
 * set.
 */
#include "tosk_daemon/react/relay_ack.h"

#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/state/daemon_state.h"

namespace tosk_daemon::react {

namespace client = tosk_protocol::signaling::client;

rt::Task<void> acknowledge_through_relay(std::shared_ptr<state::DaemonState> st, std::string nick,
                                         tosk_protocol::PeerKey device, std::uint64_t id) {
  const tosk_protocol::peer::PeerMessage ack(tosk_protocol::peer::msg::Ack{id});
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(st->our_peer_secret());
  // When the state holds no nick of its own, an empty one is sealed as the sender's.
  auto sealed = relay_seal::seal_cast(own, st->nick().value_or(""), nick, device, tosk_protocol::encode(ack));
  if (!sealed) co_return;
  tosk_protocol::signaling::ClientMsg cast(client::RelayCastToDevice{std::move(nick), device, std::move(*sealed)});
  (void)co_await st->enqueue(std::move(cast), outbox::Lane::receipt);
}

rt::Task<void> show_acknowledging(std::shared_ptr<state::DaemonState> st, std::string nick,
                                  tosk_protocol::PeerKey device, std::uint64_t id) {
  // Once per tunnel: the relay sees no more of a tunnel's traffic than that.
  if (!st->relay_acks_shown.insert(device)) co_return;
  auto acknowledging = acknowledge_through_relay(std::move(st), std::move(nick), device, id);
  co_await std::move(acknowledging);
}

}  // namespace tosk_daemon::react
