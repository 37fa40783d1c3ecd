#include "tosk_ipc/drain.h"

#include <gtest/gtest.h>

#include "tosk_ipc/testing/fake_daemon.h"
#include "test_inputs.h"

namespace tosk_ipc {
namespace {

using tosk_protocol::wire::WireEvent;
using tosk_ipc::testing::FakeConn;
using tosk_ipc::testing::FakeDaemon;
namespace payloads = tosk_protocol::wire::payloads;
using namespace std::chrono_literals;

using tosk_test::no_env;
using tosk_test::system_event;

WireEvent online(std::string nick) { return WireEvent{WireEvent::LobbyMemberOnline{std::move(nick)}}; }

// Prints online members by name and nothing for other kinds.
std::optional<FormattedLine> names_only(const WireEvent& ev) {
  if (const auto* m = ev.get_if<WireEvent::LobbyMemberOnline>()) return FormattedLine{m->value};
  return std::nullopt;
}

TEST(DrainLines, StopsAsAsked) {
  struct Case {
    std::string name;
    std::optional<std::size_t> max;
    std::optional<std::string_view> stop;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"idle", std::nullopt, std::nullopt, {"ann", "bob", "cy"}},
      {"stop kind", std::nullopt, "system", {"ann", "bob"}},
      {"max", 1, std::nullopt, {"ann"}},
      {"max after skipped", 2, std::nullopt, {"ann", "bob"}},
      {"unknown stop kind", std::nullopt, "no_such_kind", {"ann", "bob", "cy"}},
  };
  for (const auto& c : cases) {
    FakeDaemon d([](FakeConn& conn) {
      conn.answer_hello();
      // One write: a drain that stops early may close before later writes.
      tosk_protocol::Bytes all;
      for (const auto& ev : {online("ann"), online("bob"), system_event("x"), online("cy")}) {
        ASSERT_TRUE(append_frame(all, encode_frame(IpcFrame{IpcFrame::Event{ev}})));
      }
      conn.send_raw(all);
      // Quiet until the drain gives up and drops the connection.
      EXPECT_TRUE(conn.client_closed());
    });
    auto client = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(client);
    EXPECT_EQ(drain_lines(std::move(*client), 20ms, c.max, c.stop, names_only), c.want) << c.name;
  }
}

TEST(DrainLines, EndOfStreamAndTheCommandLinesFormatter) {
  FakeDaemon d([](FakeConn& conn) {
    conn.answer_hello();
    // Lobby presence prints no line in the command line's rendering.
    conn.send(IpcFrame{IpcFrame::Event{online("ann")}});
    conn.send(IpcFrame{IpcFrame::Event{system_event("line\nbreak\x1b[2J")}});
    conn.close();
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  const auto lines = drain_lines(std::move(*client), 10s, std::nullopt, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  // Peer text cannot break the line or reach the terminal as an escape.
  EXPECT_EQ(lines[0], R"([system] note: line\nbreak\x1b[2J)");
}

}  // namespace
}  // namespace tosk_ipc
