// Classifying a failed attach of the record stream.
#include <gtest/gtest.h>

#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_cli/stream/records_fallback.h"
#include "tosk_ipc/call_error.h"

namespace tosk_cli::stream {
namespace {

// Answers every name as unset, so the connect below depends only on the fake daemon's path and not
// on the process environment.
const tosk_ipc::EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

TEST(RecordsFallback, OnlyAnOlderDaemonKeepsTheConnection) {
  struct Case {
    tosk_protocol::Error error;
    std::string detail;
    bool older;
  };
  // The error gets an added context before classification; the third case expects it still to read
  // as an older daemon, so classification looks past the added context.
  auto wrapped = tosk_ipc::IpcCallError{"unknown_command", "attach_records"}.to_error();
  wrapped.context("attach records");
  // Only the exact codes unknown_command and bad_frame mean an older daemon, and case matters
  // ("Unknown_command" does not). Any other error keeps its full text, context included, as the
  // detail.
  const Case cases[] = {
      {tosk_ipc::IpcCallError{"unknown_command", "no"}.to_error(), "daemon does not know this command (unknown_command)",
       true},
      {tosk_ipc::IpcCallError{"bad_frame", "no"}.to_error(), "daemon does not know this command (bad_frame)", true},
      {wrapped, "daemon does not know this command (unknown_command)", true},
      {tosk_ipc::IpcCallError{"not_permitted", "agents may not"}.to_error(), "not_permitted: agents may not", false},
      {tosk_ipc::IpcCallError{"Unknown_command", "x"}.to_error(), "Unknown_command: x", false},
      {tosk_protocol::Error("timeout", "daemon did not answer within 2s").context("attach records"),
       "attach records: daemon did not answer within 2s", false},
  };
  for (const auto& c : cases) {
    // The script answers hello and then waits for the client to close. The reset before join is
    // what closes the connection when the fallback kept it.
    tosk_ipc::testing::FakeDaemon daemon([](tosk_ipc::testing::FakeConn& conn) {
      conn.answer_hello();
      EXPECT_TRUE(conn.client_closed());
    });
    auto client = tosk_ipc::IpcClient::connect_to(daemon.path(), no_env);
    ASSERT_TRUE(client);
    // The connection is moved in and handed back in fallback.client only when the daemon counts as
    // older.
    auto fallback = classify_request_error(c.error, std::move(*client));
    EXPECT_EQ(fallback.detail, c.detail);
    EXPECT_EQ(fallback.older, c.older) << c.detail;
    EXPECT_EQ(fallback.client.has_value(), c.older) << c.detail;
    // The script ends once the connection is closed, kept or not.
    fallback.client.reset();
    daemon.join();
  }
  // Without a connection to keep.
  const auto none = classify_request_error(tosk_ipc::IpcCallError{"bad_frame", "x"}.to_error(), std::nullopt);
  EXPECT_TRUE(none.older);
  EXPECT_FALSE(none.client);
}

}  // namespace
}  // namespace tosk_cli::stream
