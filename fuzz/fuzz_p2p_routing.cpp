// Feeds arbitrary datagrams to the transport's routing: STUN answers, packet
// decoding, the by-id lookup, and responder admission with the real Noise
// read of a first handshake message. The seeds hold a message 1 from the
// initiator registered under conn id 1, so admitted paths are reached too.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "p2p_fuzz_keys.h"
#include "tosk_p2p/transport.h"

using namespace tosk_p2p;

namespace {

struct World {
  boost::asio::io_context io;
  std::vector<ConnStart> started;
  std::shared_ptr<Transport> transport;
  ReadBudget budget{64};

  World() {
    TransportOptions opts;
    opts.known_key = [](const tosk_protocol::PeerKey& k) { return k.bytes[0] % 2 == 0; };
    opts.start_conn = [this](ConnStart s) { started.push_back(std::move(s)); };
    auto [tx, rx] = make_event_queue(io.get_executor());
    transport = std::make_shared<Transport>(io.get_executor(), fuzz_keys::responder(), SocketSet{}, tx,
                                            std::move(opts));
    transport->expect_responder(fuzz_keys::registered_id, "peer", {fuzz_keys::initiator().public_key()},
                                std::chrono::hours(24));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  SockAddr from;
  from.ip = IpAddr::v4_of(127, 0, 0, 1);
  from.port = 4000;
  w.transport->on_datagram(tosk_protocol::ByteView(data, size), from, w.budget);
  for (auto& s : w.started) {
    if (s.candidates.size() != 1 || s.candidates[0] != from || s.peer) std::abort();
    w.transport->conns().remove(s.conn_id, std::nullopt, s.commands.queue_id());
  }
  if (!w.started.empty())
    w.transport->expect_responder(fuzz_keys::registered_id, "peer", {fuzz_keys::initiator().public_key()},
                                  std::chrono::hours(24));
  w.started.clear();
  return 0;
}
