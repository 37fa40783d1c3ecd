// The receive loop of one tunnel socket.
#pragma once

#include <memory>

#include "tosk_p2p/transport.h"

namespace tosk_p2p {

// Reads datagrams for the life of the socket and hands each to
// `Transport::on_datagram`. Receive errors back off from
// `recv_backoff_first`, doubling up to `recv_backoff_max`; a datagram resets
// the pause. Ends only when the socket is closed or the wait cancelled.
tosk_rt::Task<void> rx_loop(std::shared_ptr<Transport> transport, std::shared_ptr<UdpSocket> socket);

}  // namespace tosk_p2p
