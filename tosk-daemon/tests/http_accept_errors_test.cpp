// Which accept errors the cockpit outlives and which end it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tosk_daemon/http/serve.h"

namespace tosk_daemon::http {
namespace {

// Interruptions, connections aborted before accept, protocol errors and running out of
// descriptors, memory or buffers are retried. Errors meaning the listener or the call's arguments
// are unusable end the cockpit.
TEST(CockpitAccept, TransientErrorsAreRetriedAndBrokenListenersEndTheCockpit) {
  struct Case {
    int err;
    bool transient;
  };
  for (const auto& c : {Case{EAGAIN, true}, Case{EINTR, true}, Case{ECONNABORTED, true}, Case{EMFILE, true},
                        Case{ENFILE, true}, Case{ENOBUFS, true}, Case{ENOMEM, true}, Case{EPROTO, true},
                        Case{EBADF, false}, Case{ENOTSOCK, false}, Case{EINVAL, false}, Case{EFAULT, false}}) {
    EXPECT_EQ(accept_error_is_transient(c.err), c.transient) << std::strerror(c.err);
  }
}

}  // namespace
}  // namespace tosk_daemon::http
