/*
 * Runs one receive loop per socket. Each datagram's source becomes a SockAddr and is passed,
 * together with the loop's own ReadBudget, to Transport::on_datagram. The shared_ptrs keep the
 * transport and the socket alive for as long as the loop runs.
 */
#include "rx_loop.h"

#include <algorithm>
#include <vector>

#include "tosk_protocol/log.h"
#include "udp_impl.h"

namespace tosk_p2p {

namespace asio = boost::asio;
namespace log = tosk_protocol::log;
using tosk_rt::Task;
using tosk_rt::use_tuple;

Task<void> rx_loop(std::shared_ptr<Transport> transport, std::shared_ptr<UdpSocket> socket) {
  // One buffer for every datagram; the largest UDP payload fits.
  std::vector<std::uint8_t> buf(65536);
  // The budget belongs to this loop, so each socket gets its own rate of first-message key reads.
  ReadBudget budget(transport->timings().first_messages_per_second);
  const Duration first = transport->timings().recv_backoff_first;
  const Duration cap = transport->timings().recv_backoff_max;
  Duration backoff{};
  asio::ip::udp::endpoint from;
  auto& sock = socket->impl().socket;
  for (;;) {
    // The same buffer is reused, so the view given to on_datagram is valid only during that call.
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      log::trace("p2p: recv_from failed", {{"error", ec.message()}});
      // A persistent error (e.g. ICMP storms) must not spin the thread.
      backoff = backoff == Duration::zero() ? first : std::min(backoff * 2, cap);
      auto pause = transport->clock()->sleep(backoff);
      co_await std::move(pause);
      continue;
    }
    // One successful receive resets the pause.
    backoff = Duration::zero();
    const SockAddr source = from_endpoint(from);
    transport->on_datagram(tosk_protocol::ByteView(buf.data(), n), source, budget);
  }
}

}  // namespace tosk_p2p
