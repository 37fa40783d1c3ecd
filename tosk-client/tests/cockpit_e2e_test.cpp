// The web cockpit of a real daemon at the stand-in relay, over raw HTTP.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cockpit_client.h"
#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_platform/discovery.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;

// The discovery file sits directly in the world's home; the tests check its mode, its removal on
// exit and its rewrite after a restart through this path.
fs::path http_json(const World& w) { return w.home() / "http.json"; }

// Polls this world's http.json. The restart test passes 1 s so it can poll again and again until a
// new token appears.
std::optional<CockpitInfo> discover(const World& w, std::chrono::milliseconds limit = 15s) {
  return discover_at(http_json(w), limit);
}

// An event stream, open once the response head arrived.
struct SseStream {
  // Sends the GET for /api/events on the connection made in the initializer, then reads only up to
  // the blank line that ends the response head. Reading until close would instead run into the 15
  // s deadline, because the stream stays open.
  SseStream(std::uint16_t port, const std::string& token) : conn(port) {
    EXPECT_TRUE(conn.send(http_request("GET", "/api/events", token)));
    EXPECT_TRUE(conn.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    // starts_with checks the status line. The later search for text/event-stream anywhere in the
    // buffer stands in for a check of the Content-Type header.
    EXPECT_TRUE(conn.buffer().starts_with("HTTP/1.1 200")) << conn.buffer();
    EXPECT_NE(conn.buffer().find("text/event-stream"), std::string::npos);
  }
  HttpConn conn;
};

// Members are built in declaration order: held, then port, then d, then info. So the port is
// reserved before it is read and before the daemon starts with it. If held were moved below port,
// the daemon would get port 0.
struct CockpitDaemon {
  explicit CockpitDaemon(StandIn& relay, std::map<std::string, std::string> extra = {})
      : port(held.port()), d(relay.ws_url(), "alice", with_port(port, std::move(extra))) {
    // Waits up to 15 s for http.json. On failure info stays at port 0 with an empty token, and the
    // daemon's stderr is printed.
    auto found = discover(d.world);
    EXPECT_TRUE(found) << d.proc->err();
    if (found) info = *found;
  }
  // Takes extra by value, so the caller's map is untouched. emplace never overwrites, so a caller
  // that already sets TOSK_HTTP_PORT keeps its own value.
  static std::map<std::string, std::string> with_port(std::uint16_t p, std::map<std::string, std::string> extra) {
    extra.emplace("TOSK_HTTP_PORT", std::to_string(p));
    return extra;
  }
  PortReservation held;
  std::uint16_t port;
  Daemon d;
  CockpitInfo info;
};

TEST(CockpitProcess, ServesTheBridgeAndStopsCleanlyOnSignals) {
  // Each signal gets a fresh relay and daemon, because the first pass ends its daemon.
  for (int signo : {SIGTERM, SIGINT}) {
    StandIn relay;
    CockpitDaemon c(relay);
    // The discovered port equals the reserved one: the daemon listened on the port it was given,
    // even though the reservation socket still holds it.
    EXPECT_EQ(c.info.port, c.port);
    // A 64-character token of lowercase hex digits only; uppercase would fail find_first_not_of.
    EXPECT_EQ(c.info.token.size(), 64u);
    EXPECT_EQ(c.info.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat sst {};
    ASSERT_EQ(::stat(http_json(c.d.world).c_str(), &sst), 0);
    // Only the owner's read and write bits may be set, since the file carries the token.
    EXPECT_EQ(sst.st_mode & 0777, 0600);

    // The body is a bare JSON string naming the command. The reply wraps the command's output as
    // {"ok":true,"result":...}.
    auto r = http_call(c.port, "POST", "/api/cmd", c.info.token, R"("status")");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto v = nlohmann::json::parse(r->body);
    EXPECT_EQ(v["ok"], true);
    EXPECT_TRUE(v["result"].contains("status")) << r->body;
    // An empty token makes http_request leave out X-Tosk-Token, so this request has no credentials
    // and must get 401.
    auto unauth = http_call(c.port, "GET", "/api/status", "");
    ASSERT_TRUE(unauth);
    EXPECT_EQ(unauth->status, 401);

    // The stream is opened before the signal, so the test can tell whether shutdown closes
    // long-lived event connections or waits on them.
    SseStream s(c.port, c.info.token);
    c.d.proc->signal(signo);
    EXPECT_TRUE(s.conn.wait_closed()) << "the open stream must not hold the exit";
    // A clean exit must remove both the discovery file and the daemon's socket.
    EXPECT_EQ(c.d.proc->wait_exit(std::chrono::seconds(30)), 0) << c.d.proc->err();
    EXPECT_FALSE(fs::exists(http_json(c.d.world)));
    EXPECT_FALSE(fs::exists(c.d.world.socket()));
    EXPECT_NE(c.d.proc->err().find("web cockpit ready on 127.0.0.1"), std::string::npos);
    // The ready line with the address is logged, but the token itself must never reach stderr.
    EXPECT_EQ(c.d.proc->err().find(c.info.token), std::string::npos) << "the token is never logged";
  }
}

TEST(CockpitProcess, ShutdownThroughTheBridgeEndsOpenStreams) {
  StandIn relay;
  CockpitDaemon c(relay);
  // Two streams show that a shutdown closes every open stream, not just one.
  SseStream a(c.port, c.info.token);
  SseStream b(c.port, c.info.token);
  auto r = http_call(c.port, "POST", "/api/cmd", c.info.token, R"("shutdown")");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["ok"], true) << r->body;
  EXPECT_TRUE(a.conn.wait_closed());
  EXPECT_TRUE(b.conn.wait_closed());
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(http_json(c.d.world)));
}

TEST(CockpitProcess, RestartComesBackOnTheSamePortWithANewToken) {
  StandIn relay;
  CockpitDaemon c(relay);
  const auto old = c.info;
  auto r = http_call(c.port, "POST", "/api/restart", old.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"restarting":true})");
  // The new process rewrites http.json with its own token.
  std::optional<CockpitInfo> next;
  // The old http.json may still be read for a while. Each round polls for up to 1 s and stops once
  // the token differs, for at most 20 s in all.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    next = discover(c.d.world, 1s);
    if (next && next->token != old.token) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(next && next->token != old.token) << c.d.proc->err();
  // The new process binds the same port. The reservation is still held, and both sockets use
  // SO_REUSEADDR.
  EXPECT_EQ(next->port, old.port);
  std::optional<HttpReply> stale, fresh;
  // Up to 200 tries. A try sleeps 50 ms only when no whole reply came; a non-200 reply is retried
  // at once.
  for (int i = 0; i < 200 && !(fresh && fresh->status == 200); ++i) {
    fresh = http_call(c.port, "GET", "/api/version", next->token);
    if (!fresh) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  // The old token is refused with 401, so tokens are per process.
  stale = http_call(c.port, "GET", "/api/version", old.token);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
}

TEST(CockpitProcess, VersionAndUpdateCheckWithSelfUpdateOff) {
  StandIn relay;
  CockpitDaemon c(relay);
  auto before = http_call(c.port, "GET", "/api/version", c.info.token);
  ASSERT_TRUE(before);
  auto v = nlohmann::json::parse(before->body);
  EXPECT_EQ(v["version"], "0.42.28");
  // A null staged field means no update is staged. The check endpoint must then report the same
  // update value that the version reply gave.
  EXPECT_TRUE(v["staged"].is_null());
  auto checked = http_call(c.port, "POST", "/api/update/check", c.info.token);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(nlohmann::json::parse(checked->body)["update"], v["update"]);
}

TEST(CockpitProcess, OffLeavesNoDiscoveryAndATakenPortLeavesItsReasonUntilTheStop) {
  StandIn relay;
  {
    Daemon off(relay.ws_url(), "alice");  // the world sets TOSK_HTTP_PORT=0
    EXPECT_TRUE(off.status());
    EXPECT_FALSE(fs::exists(http_json(off.world)));
  }
  // Another program holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port. Because the holder then listens, the daemon's bind
  // fails even with SO_REUSEADDR.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  Daemon taken(relay.ws_url(), "alice", {{"TOSK_HTTP_PORT", std::to_string(port)}});
  // The daemon socket still answers status although the cockpit could not bind.
  EXPECT_TRUE(taken.status());
  namespace discovery = tosk_platform::discovery;
  // A fixed Env whose TOSK_HOME is the daemon's home lets the test read the same files the daemon
  // writes.
  const auto env = tosk_config::Env::fixed({{"TOSK_HOME", taken.world.home().string()}});
  // The cockpit task runs beside the socket that answered the status.
  std::optional<discovery::BindFailure> failed;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polled, because the failure record may be written after status has already answered.
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    failed = discovery::read_bind_failure(env);
    if (!failed) std::this_thread::sleep_for(50ms);
  }
  // The recorded failure carries the held port and the OS error text.
  EXPECT_EQ(failed, (discovery::BindFailure{port, true, "Address already in use"}));
  EXPECT_EQ(discovery::read_discovery(env), std::nullopt);
  taken.proc->signal(SIGTERM);
  EXPECT_EQ(taken.proc->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(http_json(taken.world)));
  // The log records that the daemon went on without the cockpit.
  EXPECT_NE(taken.proc->err().find("web cockpit bind failed; continuing without it"), std::string::npos);
  ::close(holder);
}

TEST(CockpitProcess, StreamCarriesEventsAndOversizeOrMalformedRequestsAreRefused) {
  StandIn relay;
  CockpitDaemon c(relay);
  SseStream s(c.port, c.info.token);
  // Focus takes the object form of a command, not a bare string.
  auto r = http_call(c.port, "POST", "/api/cmd", c.info.token, R"({"focus":{"target":{"peer":"bob"}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body)["ok"], true) << r->body;
  // Exactly one event line for it, after the head.
  ASSERT_TRUE(s.conn.read_until([](const std::string& b) { return b.find("FocusChanged") != std::string::npos &&
                                                                  b.find("\n\n", b.find("FocusChanged")) != std::string::npos; }))
      << s.conn.buffer();
  const auto& b = s.conn.buffer();
  // Finds the first event line for the focus change.
  const auto line = b.find("data: {\"FocusChanged\"");
  ASSERT_NE(line, std::string::npos) << b;
  // "data: {" is 7 characters, and the quoted name starts at 7 and ends at index 20. So line + 20
  // is just past the first FocusChanged, and a second match would mean a duplicate event.
  EXPECT_EQ(b.find("FocusChanged", line + 20), std::string::npos) << b;

  // One byte over the 2 MiB body limit: 413, whatever the command.
  auto big = http_call(c.port, "POST", "/api/cmd", c.info.token, std::string(2'097'153, ' '));
  // 2'097'153 is 2 MiB (2'097'152) plus one byte, so the whole body is sent and the limit is
  // passed by exactly one.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // At the limit the body is read and judged.
  auto at_limit = http_call(c.port, "POST", "/api/cmd", c.info.token, std::string(2'097'151, ' ') + "5");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 400);

  // Three bad heads: no request line, a header without a colon, and a non-numeric Content-Length.
  // http_call cannot send these, because it always builds a well-formed request.
  for (std::string junk : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                           "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n"}) {
    HttpConn raw(c.port);
    ASSERT_TRUE(raw.send(junk));
    // Each bad request must lead the daemon to close the connection.
    EXPECT_TRUE(raw.wait_closed()) << junk;
  }
  // Still serving.
  auto v = http_call(c.port, "GET", "/api/version", c.info.token);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
}

TEST(CockpitProcess, SignInPastADenyingPolicy) {
  StandIn relay;
  World w;
  // Every capability denied to unlabelled callers: the bridge is refused,
  // the cockpit's own sign-in is not.
  fs::create_directories(w.home());
  std::ofstream(w.home() / "policy.json") << R"({"default": {"deny": ["*"]}})";
  const PortReservation held;
  const auto port = held.port();
  auto env = relay_env(w, relay.ws_url(), "tok-alice");
  env["TOSK_HTTP_PORT"] = std::to_string(port);
  Process d({exe, "run"}, env);
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  auto info = discover(w);
  ASSERT_TRUE(info);

  // A denied command still gets HTTP 200; the refusal is reported in the body's error code.
  auto denied = http_call(port, "POST", "/api/cmd", info->token, R"("whoami")");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 200);
  EXPECT_EQ(nlohmann::json::parse(denied->body)["error"]["code"], "policy_denied") << denied->body;

  const std::string key = "tosk_cockpit_key_0123456789";
  // Scripts the relay's next answer to the redeem path, here a failure.
  ASSERT_TRUE(relay.control(R"(answer POST /auth/signin/redeem 400 {"error":"key expired"})"));
  auto refused = http_call(port, "POST", "/api/login/redeem", info->token, R"({"key":")" + key + R"("})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  // The relay's error text comes back as msg, under the code login_failed.
  EXPECT_EQ(refused->body, R"({"error":{"code":"login_failed","msg":"key expired"},"ok":false})");

  ASSERT_TRUE(relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"bob","class":"agent","token":"tok-bob"})"));
  // The key is sent with two spaces before it and one after. The relay later records it without
  // them, so the daemon trims the key.
  auto ok = http_call(port, "POST", "/api/login/redeem", info->token, R"({"key":"  )" + key + R"( "})");
  // On failure the comma expression first waits up to 1 s for an exit, so err() includes the
  // daemon's last output.
  ASSERT_TRUE(ok) << (d.wait_exit(1s), d.err());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"class":"agent","done":true,"nick":"bob","ok":true})");
  std::size_t seen = 0;
  // The predicate counts matching redeem requests and accepts only the second, which is the one
  // that succeeded (seen++ == 1).
  auto second = relay.wait_event([&](const StandIn::Json& j) {
    return j.value("ev", "") == "http" && j.value("path", "") == "/auth/signin/redeem" && seen++ == 1;
  });
  ASSERT_TRUE(second);
  // The forwarded body adds the cockpit device and carries the trimmed key.
  EXPECT_EQ((*second)["body"], R"({"device":"cockpit","key":")" + key + R"("})");

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.err().find(key), std::string::npos) << "the sign-in key is never logged";
}

// The status code of the answer to `request`, sent as it is; 0 when none came.
int raw_status(std::uint16_t port, const std::string& request) {
  // Nothing is sent but `request`, so malformed or repeated headers reach the daemon unchanged.
  HttpConn c(port);
  if (!c.ok() || !c.send(request)) return 0;
  // Reads only up to the first CRLF, the status line. For "HTTP/1.1 403 ..." substr(9, 3) is
  // "403".
  if (!c.read_until([](const std::string& b) { return b.find("\r\n") != std::string::npos; })) return 0;
  return c.buffer().starts_with("HTTP/1.1 ") ? std::stoi(c.buffer().substr(9, 3)) : 0;
}

TEST(CockpitProcess, HostHeaderIsReadWholeAndOnlyOnce) {
  StandIn relay;
  CockpitDaemon c(relay);
  const std::string port = std::to_string(c.port);
  auto request = [&](const std::string& host_lines) {
    return "GET /api/version HTTP/1.1\r\n" + host_lines + "X-Tosk-Token: " + c.info.token +
           "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string hosts;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: localhost:1@evil.example\r\n", 403},
      {"Host: localhost:" + port + "@evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(c.port + 1) + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 403},
  };
  for (const auto& k : cases) EXPECT_EQ(raw_status(c.port, request(k.hosts)), k.status) << k.hosts;
  c.d.proc->signal(SIGTERM);
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
}

// utime + stime of `pid` in clock ticks, from /proc/<pid>/stat.
long cpu_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command-name field is in parentheses and may itself contain spaces or parentheses, so the
  // last ')' marks its end.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips ") " and lands on field 3. Counting on from 3, fields 14 and 15 are utime and
  // stime.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long ticks = 0;
  // Returns -1 when the file has no ')'. Missing fields simply leave the count short.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

TEST(CockpitProcess, FloodFromAnotherUserNeitherStallsNorBurnsTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int flood = 3000;
  StandIn relay;
  CockpitDaemon c(relay);
  ASSERT_TRUE(c.d.status());
  // A baseline taken before the flood, so only the CPU the flood costs is measured.
  const long cpu_before = cpu_ticks_of(c.d.proc->pid());
  int report[2];
  // The child writes one byte here once every connect has been tried.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // Prepared before the fork: the child only makes system calls.
  std::vector<int> fds(flood, -1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(c.port);
  // Fork so the flood runs under another uid while the parent keeps querying the daemon.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // 3000 sockets plus 64 to spare for the descriptors the child already has.
    rlimit files{flood + 64, flood + 64};
    // The order is required. setgroups and setgid need privilege, which is gone once setuid drops
    // to 65534. Exit code 2 marks a failed setup.
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(2);
    }
    int connected = 0;
    for (int i = 0; i < flood; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      // Only successful connects are counted. The final check needs all 3000.
      if (fds[i] >= 0 && ::connect(fds[i], reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++connected;
    }
    (void)::write(report[1], "c", 1);
    // Held open until the daemon closes each, or for at most 120 s.
    int closed = 0;
    // At most 1200 rounds of 100 ms, which is 120 s. Each round recounts from zero. A socket
    // counts as closed when it is readable and recv returns 0 or an error.
    for (int round = 0; round < 1200 && closed < connected; ++round) {
      closed = 0;
      for (int i = 0; i < flood; ++i) {
        if (fds[i] < 0) continue;
        pollfd p{fds[i], POLLIN, 0};
        char b;
        if (::poll(&p, 1, 0) == 1 && ::recv(fds[i], &b, 1, MSG_DONTWAIT) <= 0) ++closed;
      }
      if (closed < connected) ::usleep(100000);
    }
    ::_exit(closed == connected && connected == flood ? 0 : 1);
  }
  ::close(report[1]);
  // While the flood is in, local commands are answered within their deadline.
  int answered = 0;
  // Five status calls while the connects may still be in, and five after the child reports. All
  // ten must succeed.
  for (int i = 0; i < 5; ++i) {
    if (c.d.status()) ++answered;
  }
  char got = 0;
  // Blocks until the child reports. If the child exits first, read returns 0, because the parent
  // already closed its write end.
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  ::close(report[0]);
  for (int i = 0; i < 5; ++i) {
    if (c.d.status()) ++answered;
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  // The tick difference divided by ticks per second gives CPU seconds. The limit is 5 s for the
  // whole flood.
  const double cpu_s = static_cast<double>(cpu_ticks_of(c.d.proc->pid()) - cpu_before) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::cout << "daemon CPU for " << flood << " refused connections: " << cpu_s << " s\n";
  EXPECT_EQ(answered, 10) << "status answered during the flood";
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)
      << "every connection of the other user closed by the daemon; child status " << child_status;
  EXPECT_LT(cpu_s, 5.0);
  // Its own user is still served.
  auto mine = http_call(c.port, "GET", "/api/version", c.info.token);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  c.d.proc->signal(SIGTERM);
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
}

TEST(CockpitProcess, HalfSentAndIdleConnectionsAreClosed) {
  StandIn relay;
  CockpitDaemon c(relay);
  // A request head that never ends, and a connection that never sends.
  HttpConn half(c.port);
  ASSERT_TRUE(half.send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tosk-"));
  HttpConn idle(c.port);
  ASSERT_TRUE(idle.ok());
  // The 45 s deadlines leave room for the daemon's own timeouts on a head that never ends and on a
  // silent connection.
  EXPECT_TRUE(half.wait_closed(std::chrono::seconds(45)));
  EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(45)));
  c.d.proc->signal(SIGTERM);
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
}

TEST(CockpitProcess, ConnectionsPastTheCapAreClosedAtOnce) {
  StandIn relay;
  CockpitDaemon c(relay);
  // 32 connections over the cap.
  constexpr int opened = 96;  // the cap is 64
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < opened; ++i) conns.push_back(std::make_unique<HttpConn>(c.port));
  // Well before the 15 s request limit, the ones past the cap are gone.
  int closed = 0;
  for (auto& conn : conns) {
    // Each connection gets 100 ms, up to 9.6 s in all, so those within the cap are still open. At
    // least 32 must close, and not all 96.
    if (conn->wait_closed(std::chrono::milliseconds(100))) ++closed;
  }
  EXPECT_GE(closed, opened - 64);
  EXPECT_LT(closed, opened);
  // Dropping the client sockets frees the slots. The retries give the daemon up to 5 s to notice.
  conns.clear();
  // Once they are gone, the cockpit serves again.
  std::optional<HttpReply> again;
  for (int i = 0; i < 50 && !(again = http_call(c.port, "GET", "/api/version", c.info.token)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The daemon socket must still answer after the cap was hit.
  ASSERT_TRUE(c.d.status());
  c.d.proc->signal(SIGTERM);
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
}

TEST(CockpitUidProbe, ClosedWithoutAByte) {
  const char* port = std::getenv("TOSK_E2E_PROBE_COCKPIT_PORT");
  if (port == nullptr) GTEST_SKIP() << "only run as the other user's probe";
  HttpConn c(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(c.ok());
  (void)c.send(http_request("GET", "/api/version", "x"));
  EXPECT_TRUE(c.wait_closed());
  // An empty buffer shows the daemon sent not a single byte to the other user.
  EXPECT_TRUE(c.buffer().empty()) << c.buffer();
}

TEST(CockpitProcess, ConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/sbin/runuser")) GTEST_SKIP() << "no runuser";
  StandIn relay;
  CockpitDaemon c(relay);
  // Runs this same test binary again as nobody, with a filter that selects only the probe.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto env = c.d.env;
  env["TOSK_E2E_PROBE_COCKPIT_PORT"] = std::to_string(c.port);
  Process probe({"/usr/sbin/runuser", "-u", "nobody", "--", self, "--gtest_filter=CockpitUidProbe.*"}, env);
  const auto code = probe.wait_exit(20s);
  // 126 is the exit status when the command cannot be executed, so the test is skipped rather than
  // failed.
  if (probe.out().find("could not be executed") != std::string::npos || code == 126) {
    GTEST_SKIP() << "the test binary cannot run as nobody here";
  }
  EXPECT_EQ(code, 0) << probe.out() << probe.err();
  // A skipped probe also exits 0, so the summary line confirms the probe really ran and passed.
  EXPECT_NE(probe.out().find("[  PASSED  ] 1 test"), std::string::npos) << probe.out();
  // The daemon's own user is served.
  auto mine = http_call(c.port, "GET", "/api/version", c.info.token);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  c.d.proc->signal(SIGTERM);
  EXPECT_EQ(c.d.proc->wait_exit(), 0);
  EXPECT_NE(c.d.proc->err().find("web cockpit connection from another user refused"), std::string::npos);
  // The refusal in the log names the probe's uid, 65534.
  EXPECT_NE(c.d.proc->err().find("65534"), std::string::npos) << c.d.proc->err();
}

}  // namespace
}  // namespace tosk_test
