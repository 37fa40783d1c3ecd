// Serving over a pair of pipes: line framing, and how the input's end decides
// the outcome.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcp_test_support.h"
#include "tosk_mcp/serve.h"

namespace tosk_mcp::test {
namespace {

// This holds what serve_fds returned and every byte it wrote to the output pipe.
struct Served {
  tosk_protocol::Status status;
  std::string out;
};

// ping uses id 2 so that its answer can be told apart from init's id 1 in the cap tests.
const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// Feeds `input` and its end from a thread, so it may be larger than a pipe
// holds, then collects what was written; the answers must fit the output pipe.
Served serve_input(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // The feeder writes on its own thread while serve_fds reads on this one. Writing everything
  // first would block once the pipe buffer filled, because nothing would be reading yet.
  std::thread feeder([fd = in[1], &input] {
    std::string_view rest(input);
    while (!rest.empty()) {
      // Each write call sends at most 1 MiB and the loop resumes after partial writes. Closing the
      // write end afterwards gives the server the end of its input.
      const ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 1 << 20));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  const ToskMcp server = server_at(dead_socket());
  // serve_fds runs until the input ends. The output pipe is drained only after it returns, which
  // is why the answers must fit in the pipe.
  Served s{serve_fds(server, in[0], out[1]), {}};
  feeder.join();
  ::close(in[0]);
  ::close(out[1]);
  char buf[4096];
  // The loop reads until EOF, which arrives because out[1], the only write end, was closed above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  return s;
}

// Empty input, a lone ping and blank lines all end before any initialize. Each must give the same
// failed status and message.
TEST(McpServe, InputEndBeforeInitializeFailsTheHandshake) {
  for (const std::string& input : {std::string(), ping + "\n", std::string("\n\n")}) {
    auto s = serve_input(input);
    ASSERT_FALSE(s.status) << input;
    EXPECT_EQ(s.status.error().message(), "the MCP client closed the connection before initializing");
  }
}

// The line counts show that the parse error for "not json" is answered, that the initialized
// notification gets no line, and that a tools/call after initialize gets one line.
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
    // Even for input with no final line feed, the last answer ends with one.
    EXPECT_EQ(s.out.back(), '\n');
    std::istringstream lines(s.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // This parses without exceptions, so a discarded value means the line was not whole JSON.
      const Json msg = Json::parse(line, nullptr, false);
      ASSERT_FALSE(msg.is_discarded()) << line;
      EXPECT_EQ(msg["jsonrpc"], "2.0");
    }
    EXPECT_EQ(count, c.lines) << c.input;
  }
}


// The output is split on line feeds, and an unparsable line becomes a discarded value instead of
// throwing.
std::vector<Json> answer_lines(const std::string& out) {
  std::vector<Json> msgs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) msgs.push_back(Json::parse(line, nullptr, false));
  return msgs;
}

TEST(McpServe, LineOverTheCapIsRefusedAndTheServerGoesOn) {
  // A ping padded with spaces to the cap exactly is still read.
  std::string at_cap = ping;
  // Padding with spaces after the JSON keeps the line valid, so a line exactly max_line_bytes long
  // must still be parsed and answered as a ping.
  at_cap.resize(max_line_bytes, ' ');
  // This line is one byte over the cap. The other cases check that a trailing CR, or valid JSON
  // wrapping the bytes, does not change the refusal.
  const std::string over(max_line_bytes + 1, 'x');
  struct Case {
    std::string first;
    bool refused;
  };
  const Case cases[] = {{at_cap, false}, {over, true}, {over + "\r", true}, {"{\"a\":\"" + over + "\"}", true}};
  for (const auto& c : cases) {
    // Each first line is followed by init and ping to show that the server goes on after a
    // refusal.
    auto s = serve_input(c.first + "\n" + init + "\n" + ping + "\n");
    EXPECT_TRUE(s.status);
    const auto msgs = answer_lines(s.out);
    // There must be three answers: one for the first line, whether a refusal or the padded ping's
    // result, then init's and ping's.
    ASSERT_EQ(msgs.size(), 3u) << s.out.substr(0, 300);
    if (c.refused) {
      EXPECT_EQ(msgs[0]["error"]["code"], -32600);
      EXPECT_TRUE(msgs[0]["id"].is_null());
      EXPECT_EQ(msgs[0]["error"]["message"], "request line exceeds 4194304 bytes");
    } else {
      EXPECT_EQ(msgs[0]["id"], 2) << msgs[0].dump();
      EXPECT_TRUE(msgs[0].contains("result")) << msgs[0].dump();
    }
    EXPECT_EQ(msgs[1]["id"], 1);
    EXPECT_TRUE(msgs[1].contains("result"));
    EXPECT_EQ(msgs[2]["id"], 2);
    EXPECT_TRUE(msgs[2].contains("result"));
  }
}

// The line is twice the cap with no final line feed. The test expects one refusal, not one per
// cap-sized chunk, and still a success status.
TEST(McpServe, UnendedLongLineAtTheEndIsRefusedOnce) {
  auto s = serve_input(init + "\n" + std::string(max_line_bytes * 2, 'y'));
  EXPECT_TRUE(s.status);
  const auto msgs = answer_lines(s.out);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["error"]["code"], -32600);
}

// The peak resident size (KiB) and the CPU time (clock ticks) of `pid`.
struct ProcUse {
  // -1 marks a value that was not found in /proc.
  long hwm_kib = -1;
  long cpu_ticks = -1;
};

// VmHWM comes from /proc/<pid>/status. utime and stime are fields 14 and 15 of /proc/<pid>/stat,
// counting fields from 1.
ProcUse proc_use(pid_t pid) {
  ProcUse u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) u.hwm_kib = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 2, the command name, sits in parentheses and may contain spaces, so parsing starts two
  // characters past the last ')', which is the start of field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // i numbers the fields from 3, so the checks for 14 and 15 pick out utime and stime.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  u.cpu_ticks = utime + stime;
  return u;
}

// Reads from `fd` until `lines` line feeds arrived.
void read_lines(int fd, std::size_t lines) {
  char c;
  // Reading one byte at a time means nothing past the awaited line feeds is consumed.
  while (lines > 0 && ::read(fd, &c, 1) == 1) {
    if (c == '\n') --lines;
  }
}

TEST(McpServe, HugeLineCostsNeitherMemoryNorRepeatedScans) {
  // The server runs in a child so that its peak size and CPU time are its own.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The child runs the server and exits with 0 only if serve_fds succeeds. Each side closes the
  // pipe ends it does not use, so the child sees EOF when the parent closes in[1].
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(in[1]);
    ::close(out[0]);
    const ToskMcp server = server_at(dead_socket());
    ::_exit(serve_fds(server, in[0], out[1]) ? 0 : 1);
  }
  ::close(in[0]);
  ::close(out[1]);
  // A write blocks on a full pipe until the child reads. A write error returns false, which the
  // ASSERT_TRUE calls turn into a test failure.
  auto send = [fd = in[1]](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(send(init + "\n"));
  // Waiting for init's answer means the "before" sample already includes the server's start-up
  // memory.
  read_lines(out[0], 1);
  const ProcUse before = proc_use(child);
  // 64 MiB without a line feed, in pieces the size of a pipe's buffer.
  const std::string piece(65536, 'z');
  // 1024 pieces of 65536 bytes make 64 MiB.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(send(piece));
  ASSERT_TRUE(send("\n" + ping + "\n"));
  read_lines(out[0], 2);  // the refusal, then the ping's answer
  const ProcUse after = proc_use(child);
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(out[0]);
  // Exit status 0 means serve_fds still reported success after the oversize line.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(before.hwm_kib, 0);
  const long grown_kib = after.hwm_kib - before.hwm_kib;
  // CPU ticks are turned into seconds with the system's clock-tick rate.
  const double cpu_s = static_cast<double>(after.cpu_ticks - before.cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::cout << "peak grew by " << grown_kib << " KiB, CPU " << cpu_s << " s for a 64 MiB line\n";
  // Peak growth must stay under 16 MiB, a quarter of the line, and CPU under 2 s. Together these
  // show the line is neither held whole in memory nor rescanned for each piece.
  EXPECT_LT(grown_kib, 16 * 1024);
  EXPECT_LT(cpu_s, 2.0);
}

}  // namespace
}  // namespace tosk_mcp::test
