// The listener's Asio insides, shared by the files that accept on it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "tosk_daemon/ipc/listener.h"

namespace tosk_daemon::ipc {

struct Listener::Impl {
  Impl(rt::Executor ex, std::string p) : acceptor(std::move(ex)), path(std::move(p)) {}
  boost::asio::local::stream_protocol::acceptor acceptor;
  std::string path;
};

}  // namespace tosk_daemon::ipc
