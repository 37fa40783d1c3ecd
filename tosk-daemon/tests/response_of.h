// The typed response inside a handler's outcome, for handler tests.
#pragma once

#include <gtest/gtest.h>

#include "tosk_daemon/dispatch/dispatch.h"

namespace tosk_test {

// The response of type R; an error or another response fails the test and
// gives R{}.
template <class R>
R response_of(const tosk_daemon::dispatch::Outcome& out) {
  if (!out) {
    ADD_FAILURE() << out.error().code << ": " << out.error().message;
    return R{};
  }
  const R* r = out->get_if<R>();
  if (r == nullptr) {
    ADD_FAILURE() << "unexpected response " << out->wire_name();
    return R{};
  }
  return *r;
}

}  // namespace tosk_test
