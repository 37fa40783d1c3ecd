// A daemon state in a private temporary home, with an io_context for its
// async parts. Async bodies run to a deadline, never sleep.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/state/daemon_state.h"

// ASSERT_* returns from a plain function; inside a coroutine this one does.
#define TOSK_CO_ASSERT(cond)          \
  if (!(cond)) {                      \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                        \
  }

namespace tosk_daemon::state::testing {

class StateFixture : public ::testing::Test {
 protected:
  // Builds the state; tests that need files in place first write them, then call this.
  // `extra` adds to the environment the state reads.
  std::shared_ptr<DaemonState> make_state(tosk_config::Config cfg = {}, tosk_config::Env::Vars extra = {}) {
    events = std::make_shared<rt::Broadcast<WireEvent>>(broadcast_capacity);
    auto id = std::make_shared<const PeerIdentity>(tosk_platform::identity::ephemeral());
    st = DaemonState::create(io.get_executor(), std::move(cfg), std::move(id), events, home.env(std::move(extra)));
    return st;
  }

  // Runs `body(executor)` to completion, failing after 5 s.
  template <class F>
  void run(F body) {
    bool done = false;
    boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done) << "did not finish before the deadline";
  }

  tosk_config::testing::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<rt::Broadcast<WireEvent>> events;
  std::shared_ptr<DaemonState> st;
};

}  // namespace tosk_daemon::state::testing
