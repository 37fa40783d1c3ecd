// The board list as a stream report, in-process against the shared fake
// daemon: the request it sends and what it prints or fails with.
#include <gtest/gtest.h>

#include <sstream>

#include "tosk_cli/stream/execute.h"
#include "tosk_ipc/testing/env_scope.h"
#include "tosk_ipc/testing/fake_daemon.h"

namespace tosk_cli::board_stream_tests {
namespace {

namespace resp = tosk_protocol::resp;
namespace cmd = tosk_protocol::cmd;
using tosk_ipc::testing::FakeDaemon;
using tosk_protocol::CmdResponse;

TEST(BoardStream, ListsThroughTheStreamReport) {
  struct Case {
    ctx::Format format;
    CmdResponse answer;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {ctx::Format::human, CmdResponse{resp::BbsList{}}, "(no posts yet — be the first: `tosk bbs post -s <subject> <text>`)\n", ""},
      // Binary prints JSON, as JSON does.
      {ctx::Format::binary, CmdResponse{resp::BbsList{}}, "{\"bbs_list\":{\"threads\":[]}}\n", ""},
      {ctx::Format::human, CmdResponse{resp::Subscribed{}}, "", "unexpected bbs_list response"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(FakeDaemon::hello_then(tosk_ipc::testing::answer(c.answer)));
    tosk_ipc::testing::EnvScope env;
    env.set("TOSK_SOCKET", d.path());
    env.set("TOSK_NO_SPAWN", "1");
    std::ostringstream out;
    auto done = stream::execute(stream::BoardListRequest{7}, c.format, out);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(done ? std::string() : done.error().message(), c.error);
    d.stop();
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[1].cmd, (cmd::Cmd{cmd::BbsList{7, std::nullopt}}));
  }
}

}  // namespace
}  // namespace tosk_cli::board_stream_tests
