// Feeds arbitrary datagrams to the transport's routing: STUN answers, packet
// decoding, the by-id lookup and responder admission. The first-message read
// is a stand-in that takes the initiator key from the message's first bytes;
// it is swapped for the Noise read when that lands here.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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
    opts.read_initiator_key = [](const tosk_protocol::crypto::X25519Secret&,
                                 tosk_protocol::ByteView m) -> std::optional<tosk_protocol::PeerKey> {
      if (m.size() < 32) return std::nullopt;
      tosk_protocol::PeerKey k;
      std::copy(m.begin(), m.begin() + 32, k.bytes.begin());
      return k;
    };
    opts.known_key = [](const tosk_protocol::PeerKey& k) { return k.bytes[0] % 2 == 0; };
    opts.start_conn = [this](ConnStart s) { started.push_back(std::move(s)); };
    auto [tx, rx] = make_event_queue(io.get_executor());
    transport = std::make_shared<Transport>(io.get_executor(), tosk_protocol::crypto::X25519Secret::generate(),
                                            SocketSet{}, tx, std::move(opts));
    transport->expect_responder(1, {tosk_protocol::PeerKey{}}, std::chrono::hours(24));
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
  w.started.clear();
  return 0;
}
