/*
 * Spawns the body on a new strand; any exception that escapes it, cancellation included, is logged
 * under its name as an invariant fault.
 */
#include "tosk_rt/detached.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

#include "tosk_protocol/log.h"

namespace tosk_rt {

void spawn_detached(Executor ex, Task<void> body, std::string what) {
  asio::co_spawn(asio::make_strand(ex), std::move(body), [what = std::move(what)](std::exception_ptr e) {
    if (e) tosk_protocol::log::error(what, {{"fault", "invariant"}});
  });
}

}  // namespace tosk_rt
