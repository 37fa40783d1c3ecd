// Feeds arbitrary datagrams to what a responder does with the first message
// of an unknown connection: the tunnel packet parser, then the handshake's
// message-1 read (on the packet's payload and on the raw bytes). A read that
// fails must leave the handshake as it was; one that succeeds must know the
// initiator's key and be able to answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "p2p_fuzz_keys.h"
#include "tosk_p2p/crypto/handshake.h"
#include "tosk_protocol/p2p.h"

using namespace tosk_protocol;
using namespace tosk_p2p::crypto::noise;

namespace {

const X25519Secret& responder_key() {
  // Fixed, so the seeds' message 1 reads.
  static const X25519Secret key = fuzz_keys::responder();
  return key;
}

void read_message1(ByteView message) {
  auto hs = Handshake::responder_ik(responder_key());
  if (!hs) std::abort();
  auto payload = hs->read_message(message);
  if (!payload) {
    if (hs->state() != HandshakeState::responder_start || hs->remote_static()) std::abort();
    return;
  }
  if (hs->state() != HandshakeState::responder_received || !hs->remote_static()) std::abort();
  if (!hs->write_message({}) || !hs->is_finished()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto p = p2p::Packet::decode(in)) {
    if (const auto* h = std::get_if<p2p::Handshake>(&p->body); h && h->step == 0) {
      read_message1(h->payload);
    }
  }
  read_message1(in);
  return 0;
}
