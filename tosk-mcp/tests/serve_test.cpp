// Serving over a pair of pipes: line framing, and how the input's end decides
// the outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "mcp_test_support.h"
#include "tosk_mcp/serve.h"

namespace tosk_mcp::test {
namespace {

struct Served {
  tosk_protocol::Status status;
  std::string out;
};

// Feeds `input` and its end, then collects what was written. The answers here
// are small enough for a pipe's buffer.
Served serve_input(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  const ToskMcp server = server_at(dead_socket());
  Served s{serve_fds(server, in[0], out[1]), {}};
  ::close(in[0]);
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  return s;
}

const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

TEST(McpServe, InputEndBeforeInitializeFailsTheHandshake) {
  for (const std::string& input : {std::string(), ping + "\n", std::string("\n\n")}) {
    auto s = serve_input(input);
    ASSERT_FALSE(s.status) << input;
    EXPECT_EQ(s.status.error().message(), "the MCP client closed the connection before initializing");
  }
}

TEST(McpServe, EachAnswerIsOneWholeLine) {
  struct Case {
    std::string input;
    std::size_t lines;
  };
  const Case cases[] = {
      {init + "\n", 1},
      {init, 1},                                          // no final line feed
      {init + "\r\n\r\n   \n" + ping + "\r\n", 2},        // CRLF and blank lines
      {"not json\n" + init + "\n" + ping + "\n", 3},
      {init + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n", 1},
      {init + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tosk_say","arguments":{"text":"x"}}})" + "\n", 2},
  };
  for (const auto& c : cases) {
    auto s = serve_input(c.input);
    EXPECT_TRUE(s.status) << c.input;
    ASSERT_FALSE(s.out.empty());
    EXPECT_EQ(s.out.back(), '\n');
    std::istringstream lines(s.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      const Json msg = Json::parse(line, nullptr, false);
      ASSERT_FALSE(msg.is_discarded()) << line;
      EXPECT_EQ(msg["jsonrpc"], "2.0");
    }
    EXPECT_EQ(count, c.lines) << c.input;
  }
}

}  // namespace
}  // namespace tosk_mcp::test
