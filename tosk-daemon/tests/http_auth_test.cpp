/*
 * Tests the cockpit's HTTP gatekeeping and its peer lookup. The Host, Origin and token checks each
 * return a refusal Reply, or nothing when the request passes, and are fed Requests made by
 * cockpit_request. Other tests cover port resolution from an environment value, token freshness
 * and JSON reply encoding. The peer tests give hand-made /proc/net/tcp text to parse_tcp_row and
 * find_client_uid. A last test checks client_uid against a real loopback connection of this
 * process.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tosk_daemon/http/auth.h"
#include "tosk_daemon/http/peer_uid.h"
#include "tosk_daemon/http/reply.h"

namespace tosk_daemon::http {
namespace {

// An unset value means 7737. Surrounding spaces and one leading plus are accepted. Zero,
// negatives, values above 65535, stray characters and empty text give nullopt instead of the
// default.
TEST(CockpitPort, ResolvesEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 7737}, {" 8080 ", 8080}, {"+8080", 8080}, {"0", std::nullopt},     {"-1", std::nullopt},
      {"65536", std::nullopt}, {"80a", std::nullopt}, {"", std::nullopt}, {"++80", std::nullopt}, {"65535", 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_port_from(c.value), c.port) << (c.value ? *c.value : "<unset>");
  }
}

// Two tokens of 64 lowercase hex characters that differ from each other.
TEST(CockpitAuth, TokenIsFreshLowerHex) {
  const auto a = auth::new_token();
  const auto b = auth::new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// A GET of /api/status. The parameters come in the order host, token, origin, but Request takes
// host, origin, token, so they are placed accordingly.
Request cockpit_request(std::optional<std::string> host, std::optional<std::string> token = std::nullopt,
                        std::optional<std::string> origin = std::nullopt) {
  return Request{"GET", "/api/status", std::move(host), std::move(origin), std::move(token), {}};
}

// Only the exact lowercase names pass. A port, when present, must be the cockpit's own. A missing
// or empty Host is refused.
TEST(CockpitAuth, HostRule) {
  const std::vector<std::string> pass = {"127.0.0.1", "127.0.0.1:7737", "localhost", "localhost:7737",
                                         "[::1]",     "[::1]:7737"};
  // The value is read whole: what follows the name must be the cockpit's port.
  const std::vector<std::optional<std::string>> refuse = {
      "LOCALHOST", "127.0.0.1.", "evil.test", "[::1]x", "[::2]", "[::1", "", "localhost\x01", std::nullopt,
      "localhost:1@evil.example", "localhost:7737@evil.example", "127.0.0.1:80", "localhost:", "[::1]:",
      "localhost:+7737", "localhost:7737 ", "localhost:77370", "[::1]:7737]", "localhost:7737:7737",
      "[::1]@evil.example"};
  for (const auto& h : pass) {
    EXPECT_TRUE(auth::host_allowed(h, 7737)) << h;
    EXPECT_FALSE(auth::require_local_host(cockpit_request(h), 7737)) << h;
    // "[::1]" holds colons but no port, so it passes whatever the port is.
    if (h.find(':') != std::string::npos && h != "[::1]") {
      EXPECT_FALSE(auth::host_allowed(h, 7738)) << h << " names another port";
    }
  }
  // Each refusal is a plain-text 403 reading "forbidden host".
  for (const auto& h : refuse) {
    auto r = auth::require_local_host(cockpit_request(h), 7737);
    ASSERT_TRUE(r) << h.value_or("<missing>");
    EXPECT_EQ(r->status, 403u);
    EXPECT_EQ(r->body, "forbidden host");
    EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  }
}

// A missing Origin passes. Otherwise it must be http with the same host and port as the Host
// header; "null" and empty are refused with a 403.
TEST(CockpitAuth, OriginMustBeTheRequestsOwnHost) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {{std::nullopt, true},
                                   {"http://127.0.0.1:7737", true},
                                   {"http://evil.test", false},
                                   {"http://127.0.0.1:8000", false},
                                   {"https://127.0.0.1:7737", false},
                                   {"null", false},
                                   {"", false}};
  for (const auto& c : cases) {
    auto r = auth::require_same_origin(cockpit_request("127.0.0.1:7737", std::nullopt, c.origin));
    EXPECT_EQ(!r, c.allowed) << c.origin.value_or("<missing>");
    if (r) {
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->body, "forbidden origin");
    }
  }
}

// The token must match byte for byte, case included. Anything else, missing included, gets a 401
// with the JSON error envelope.
TEST(CockpitAuth, TokenCheck) {
  const std::string token(64, 'a');
  const std::string envelope = R"({"error":{"code":"unauthorized","msg":"missing or invalid X-Tosk-Token"},"ok":false})";
  const std::vector<std::optional<std::string>> refused = {std::nullopt, std::string(64, 'A'), "", token + " ",
                                                            token.substr(1), token + "\x01"};
  for (const auto& t : refused) {
    auto r = auth::require_token(token, cockpit_request("localhost", t));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, envelope);
    EXPECT_EQ(r->content_type, "application/json");
  }
  EXPECT_FALSE(auth::require_token(token, cockpit_request("localhost", token)));
}

// Object members come out sorted at every level. A string that is not UTF-8 keeps the status but
// gets the body {"ok":false}. Braces in an error message are copied as plain text.
TEST(CockpitReplies, SortedMembersAndFallback) {
  auto r = bridge::json_response(200, nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  EXPECT_EQ(r.body, R"({"a":{"b":3,"y":2},"z":1})");
  // Not UTF-8: the encoder refuses, the body says so without the value.
  auto bad = bridge::json_response(201, nlohmann::json{{"x", std::string("\xff")}});
  EXPECT_EQ(bad.status, 201u);
  EXPECT_EQ(bad.body, R"({"ok":false})");
  EXPECT_EQ(bridge::error_response(400, "bad_body", std::string_view("body must be {key}")).body,
            R"({"error":{"code":"bad_body","msg":"body must be {key}"},"ok":false})");
}

// /proc/net/tcp rows as the kernel prints them: addresses are raw network
// words in host order (little-endian here), ports are plain hex.
constexpr std::string_view tcp_header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table row with slot 0, the given addresses and state, fixed queue and timer columns, the
// uid, and inode 12345.
std::string tcp_row(std::string_view local, std::string_view remote, std::string_view st, unsigned uid) {
  return std::string("   0: ") + std::string(local) + " " + std::string(remote) + " " + std::string(st) +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 12345 1 0 20 4 30 10 -1\n";
}

// Ports are given in host order; the client uses 0xA1B2.
const peer::Endpoint client_ep = peer::v4({127, 0, 0, 1}, 0xA1B2);
const peer::Endpoint server_ep = peer::v4({127, 0, 0, 1}, 0x1E39);  // 7737

// The client's row is the one whose local end is the client and remote end the server. The
// daemon's reversed row and TIME_WAIT rows (state 06) never count. An IPv4-mapped address in the
// IPv6 table does, and text that is not a table yields nothing.
TEST(CockpitPeerUid, FindsTheClientsRow) {
  const std::string client_row = tcp_row("0100007F:A1B2", "0100007F:1E39", "01", 1000);
  // The daemon's own end: same ports, reversed. Never the client's.
  const std::string daemon_row = tcp_row("0100007F:1E39", "0100007F:A1B2", "01", 4242);
  const std::string time_wait = tcp_row("0100007F:A1B2", "0100007F:1E39", "06", 0);
  const std::string mapped6 =
      tcp_row("0000000000000000FFFF00000100007F:A1B2", "0000000000000000FFFF00000100007F:1E39", "01", 1001);
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"ipv4", std::string(tcp_header) + daemon_row + client_row, std::string(tcp_header), 1000},
      {"mapped ipv6", std::string(tcp_header) + daemon_row, std::string(tcp_header) + mapped6, 1001},
      {"own row only", std::string(tcp_header) + daemon_row, std::string(tcp_header), std::nullopt},
      {"time_wait ignored", std::string(tcp_header) + time_wait + client_row, "", 1000},
      {"only time_wait", std::string(tcp_header) + time_wait, "", std::nullopt},
      {"no row", std::string(tcp_header), std::string(tcp_header), std::nullopt},
      {"garbage", "junk\n0: zz\n", "\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer::find_client_uid(c.tcp, c.tcp6, client_ep, server_ep), c.uid) << c.name;
  }
}

// State 0A parses to 10. The header line, an IPv4 row read as IPv6, a five-digit port and a
// truncated row are each refused.
TEST(CockpitPeerUid, ParsesRowsStrictly) {
  auto row = peer::parse_tcp_row(tcp_row("0100007F:A1B2", "0200007F:1E39", "0A", 7), false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local, client_ep);
  EXPECT_EQ(row->remote, peer::v4({127, 0, 0, 2}, 0x1E39));
  EXPECT_EQ(row->state, 10u);
  EXPECT_EQ(row->uid, 7u);
  EXPECT_FALSE(peer::parse_tcp_row(tcp_header, false));
  EXPECT_FALSE(peer::parse_tcp_row(tcp_row("0100007F:A1B2", "0100007F:1E39", "01", 7), true));  // v4 row as v6
  EXPECT_FALSE(peer::parse_tcp_row(tcp_row("0100007F:1A1B2", "0100007F:1E39", "01", 7), false));
  EXPECT_FALSE(peer::parse_tcp_row("   0: 0100007F:A1B2 0100007F:1E39 01", false));
}

TEST(CockpitPeerUid, SeesARealLoopbackConnectionOfThisUser) {
  // The running system's tables hold this process's own sockets.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks one; getsockname then reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The connect completes against the listen queue without an accept.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in c{};
  len = sizeof c;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&c), &len);
  const auto client = peer::v4({127, 0, 0, 1}, ntohs(c.sin_port));
  const auto server = peer::v4({127, 0, 0, 1}, ntohs(a.sin_port));
  // client_uid reads the live tables and must find this process's effective uid for its own
  // connection.
  EXPECT_EQ(peer::client_uid(client, server), ::geteuid());
  ::close(cfd);
  ::close(lfd);
}

}  // namespace
}  // namespace tosk_daemon::http
