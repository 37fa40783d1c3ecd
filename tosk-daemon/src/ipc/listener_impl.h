// The listener's Asio insides, shared by the files that accept on it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "tosk_daemon/ipc/listener.h"

namespace tosk_daemon::ipc {

struct Listener::Impl {
  Impl(rt::Executor ex, SocketFile f) : acceptor(std::move(ex)), file(std::move(f)) {}
  boost::asio::local::stream_protocol::acceptor acceptor;
  SocketFile file;
};

}  // namespace tosk_daemon::ipc
