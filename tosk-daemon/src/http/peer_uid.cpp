/*
 * Finds the uid that owns the client end of a TCP connection to the cockpit. client_uid first asks
 * the kernel, through a sock_diag netlink query, for that one socket. Only when no usable answer
 * comes does it parse /proc/net/tcp and /proc/net/tcp6. Endpoints hold 16-byte addresses, with
 * IPv4 in the ::ffff: mapped form, and sockets in TIME_WAIT never yield a uid.
 */
#include "tosk_daemon/http/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tosk_daemon::http::peer {

namespace {

// The kernel's TCP state number for TIME_WAIT: such rows are skipped in the tables, and the
// netlink query answers them with no uid.
constexpr unsigned tcp_time_wait = 6;

bool hex_u32(std::string_view t, std::uint32_t& out) {
  // The whole text must be hex: "1F91" gives 8081, and more than eight digits overflow and fail.
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 16);
  return ec == std::errc{} && end == t.data() + t.size();
}

// "0100007F:1F91": the address words are the kernel's raw (network-order)
// words printed as host integers, so their bytes are the host's memory order.
std::optional<Endpoint> parse_endpoint(std::string_view t, bool v6) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = t.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  // IPv4 needs 8 hex digits and IPv6 needs 32. On a little-endian host, "0100007F" parses to
  // 0x0100007F, whose bytes in memory are 7F 00 00 01, i.e. 127.0.0.1.
  if (addr.size() != 8 * words) return std::nullopt;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    if (!hex_u32(addr.substr(8 * i, 8), w)) return std::nullopt;
    std::memcpy(raw.data() + 4 * i, &w, 4);
  }
  std::uint32_t port = 0;
  if (!hex_u32(t.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  if (v6) return Endpoint{raw, static_cast<std::uint16_t>(port)};
  return v4({raw[0], raw[1], raw[2], raw[3]}, static_cast<std::uint16_t>(port));
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::optional<std::uint32_t> find_in(std::string_view table, bool v6, const Endpoint& client,
                                     const Endpoint& server) {
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const auto line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // The heading line fails parse_tcp_row and is skipped like any malformed row. The first live
    // row whose local end is the client and remote end is the server wins.
    auto row = parse_tcp_row(line, v6);
    if (!row || row->state == tcp_time_wait) continue;
    if (row->local == client && row->remote == server) return row->uid;
  }
  return std::nullopt;
}

bool v4_mapped(const Endpoint& e) {
  // The ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses.
  static constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), prefix.data(), prefix.size()) == 0;
}

struct DiagRequest {
  // Header and request go out as one netlink message, so their combined size is the message
  // length.
  nlmsghdr head;
  inet_diag_req_v2 req;
};

}  // namespace

KernelLookup kernel_client_uid(const Endpoint& client, const Endpoint& server) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // Every failure returns {} and leaves client_uid to fall back to the tables; only replies built
  // with true end the search.
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The AF_INET family is queried only when both ends are mapped IPv4, using the four bytes after
  // the 12-byte prefix (off below). Otherwise all 16 bytes go as IPv6.
  const bool v4 = v4_mapped(client) && v4_mapped(server);
  DiagRequest r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST;
  r.head.nlmsg_seq = 1;
  r.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.req.sdiag_protocol = IPPROTO_TCP;
  // All states are asked for, so a TIME_WAIT match is reported rather than not found.
  r.req.idiag_states = ~0u;
  // The socket whose own end is the client's and whose far end is ours.
  r.req.id.idiag_sport = htons(client.port);
  r.req.id.idiag_dport = htons(server.port);
  const std::size_t off = v4 ? 12 : 0;
  std::memcpy(r.req.id.idiag_src, client.addr.data() + off, 16 - off);
  std::memcpy(r.req.id.idiag_dst, server.addr.data() + off, 16 - off);
  // No cookie: the socket is matched by addresses and ports alone.
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof r) return {};
  // The kernel answers while handling the send, so the reply is queued by
  // now; never wait for one.
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // A reply too short for a header, or one whose header length does not fit the bytes read, counts
  // as no answer.
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<std::size_t>(n))) return {};
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    // ENOENT means the kernel has no such socket. That is an answer with no uid, so the tables are
    // not read.
    if (e->error == -ENOENT) return {std::nullopt, true};
    return {};
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (m->idiag_state == tcp_time_wait) return {std::nullopt, true};
  return {m->idiag_uid, true};
}

namespace {

// A table that cannot be opened reads as empty and matches nothing.
std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Endpoint v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  Endpoint e;
  // Builds the mapped form ::ffff:a.b.c.d that v4_mapped tests for.
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, a.data(), 4);
  e.port = port;
  return e;
}

std::optional<TcpRow> parse_tcp_row(std::string_view line, bool v6) {
  // sl local rem st tx:rx tr:when retrnsmt uid …
  const auto f = fields_of(line);
  // A row needs at least eight fields, and the first must end in ':' as a slot number does, which
  // keeps out the heading line. Field 3 is the hex state and field 7 the decimal uid.
  if (f.size() < 8 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  auto local = parse_endpoint(f[1], v6);
  auto remote = parse_endpoint(f[2], v6);
  std::uint32_t st = 0;
  if (!local || !remote || !hex_u32(f[3], st)) return std::nullopt;
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
  if (ec != std::errc{} || end != f[7].data() + f[7].size()) return std::nullopt;
  return TcpRow{*local, *remote, st, uid};
}

std::optional<std::uint32_t> find_client_uid(std::string_view tcp, std::string_view tcp6, const Endpoint& client,
                                             const Endpoint& server) {
  // The IPv4 table is searched before the IPv6 one.
  if (auto uid = find_in(tcp, false, client, server)) return uid;
  return find_in(tcp6, true, client, server);
}

std::optional<std::uint32_t> client_uid(const Endpoint& client, const Endpoint& server) {
  // One exact lookup: reading the tables costs a parse of every TCP socket
  // on the machine, and a flood of connections makes that quadratic.
  if (auto asked = kernel_client_uid(client, server); asked.answered) return asked.uid;
  return find_client_uid(read_table("/proc/net/tcp"), read_table("/proc/net/tcp6"), client, server);
}

}  // namespace tosk_daemon::http::peer
