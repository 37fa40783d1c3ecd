// Runs one coroutine test body on a fresh io_context to a deadline.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "tosk_daemon/rt/asio.h"

namespace tosk_test {

template <class F>
void run_async(F body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done) << "did not finish before the deadline";
}

}  // namespace tosk_test
