#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "tosk_daemon/daemon/daemon.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon {

namespace asio = boost::asio;
using tosk_protocol::Error;
using tosk_protocol::Status;

Status run_daemon_blocking(DaemonOpts opts) {
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  asio::io_context io(static_cast<int>(workers));
  std::optional<Status> result;
  asio::co_spawn(asio::make_strand(io), cmd_daemon_with(std::move(opts)), [&](std::exception_ptr e, Status s) {
    if (e) {
      // An exception escaping start-up is a bug; report it rather than crash.
      tosk_protocol::log::error("daemon main task failed", {{"fault", "invariant"}});
      s = std::unexpected(Error::internal("daemon main task failed"));
    }
    result = std::move(s);
    io.stop();
  });
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // Leaving scope drops the runtime; tasks still suspended are destroyed.
  return result.value_or(Status{});
}

}  // namespace tosk_daemon
