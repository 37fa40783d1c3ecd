/*
 * Checks how IPC call errors are built and found. IpcCallError::find returns a daemon refusal from
 * anywhere in an error chain, but nothing for errors the client makes itself. is_daemon_closed
 * matches only the client's own closed error. short_duration prints compact durations, and
 * deadline_after handles huge and negative limits.
 */
#include "tosk_ipc/call_error.h"

#include <gtest/gtest.h>

#include "tosk_ipc/frame.h"

namespace tosk_ipc {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::Error;

TEST(CallError, FoundInAChainOnlyWhenTheDaemonRefused) {
  struct Case {
    Error error;
    std::optional<IpcCallError> want;
  };
  const std::vector<Case> cases = {
      {IpcCallError{"policy_denied", "not allowed: ask first"}.to_error(),
       IpcCallError{"policy_denied", "not allowed: ask first"}},
      {IpcCallError{"timeout", ""}.to_error().context("send dm").context("tosk send"), IpcCallError{"timeout", ""}},
      {IpcCallError{"", "x"}.to_error(), IpcCallError{"", "x"}},
      {daemon_closed(), std::nullopt},
      {no_answer_within(30s), std::nullopt},
      {Error("timeout", "deadline passed"), std::nullopt},
      {Error("bad_frame", "bad_frame"), std::nullopt},
      {Error("bad_frame", "bad_frame:x"), std::nullopt},
  };
  // Context added around a refusal, as in the "send dm" case, does not hide it from find.
  for (const auto& c : cases) EXPECT_EQ(IpcCallError::find(c.error), c.want) << c.error.message();
  EXPECT_EQ(IpcCallError({"unknown", "unknown error"}).display(), "unknown: unknown error");
}

TEST(CallError, DaemonClosedIsRecognisedThroughContext) {
  EXPECT_TRUE(is_daemon_closed(daemon_closed()));
  EXPECT_TRUE(is_daemon_closed(daemon_closed().context("wait for events")));
  // A refusal with the same code and text as daemon_closed is still not a closed connection.
  EXPECT_FALSE(is_daemon_closed(IpcCallError{"daemon_closed", "daemon closed connection"}.to_error()));
  EXPECT_FALSE(is_daemon_closed(no_answer_within(1s)));
  EXPECT_EQ(daemon_closed().message(), "daemon closed connection");
}

TEST(CallError, ShortDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {30s, "30s"},   {1500ms, "1.5s"},  {1001ms, "1.001s"}, {120s, "120s"}, {250ms, "250ms"},
      {1ms, "1ms"},   {1500us, "1.5ms"}, {20us, "20us"},     {7ns, "7ns"},   {0ns, "0ns"},
      {-5s, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_duration(c.d), c.want) << c.d.count();
  EXPECT_EQ(no_answer_within(1500ms).message(), "daemon did not answer within 1.5s");
  EXPECT_EQ(no_answer_within(1500ms).code(), "timeout");
}

TEST(CallError, DeadlineAfter) {
  // The maximum limit cannot be added to now, so there is no deadline.
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max()));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(*deadline_after(5s), before + 5s);
  // A negative limit gives now, which has already passed.
  const auto past = *deadline_after(-1s);
  EXPECT_LE(past, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace tosk_ipc
