#include "tosk_daemon/http/peer_uid.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tosk_daemon::http::peer {

namespace {

constexpr unsigned tcp_time_wait = 6;

bool hex_u32(std::string_view t, std::uint32_t& out) {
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
    auto row = parse_tcp_row(line, v6);
    if (!row || row->state == tcp_time_wait) continue;
    if (row->local == client && row->remote == server) return row->uid;
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Endpoint v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  Endpoint e;
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, a.data(), 4);
  e.port = port;
  return e;
}

std::optional<TcpRow> parse_tcp_row(std::string_view line, bool v6) {
  // sl local rem st tx:rx tr:when retrnsmt uid …
  const auto f = fields_of(line);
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
  if (auto uid = find_in(tcp, false, client, server)) return uid;
  return find_in(tcp6, true, client, server);
}

std::optional<std::uint32_t> client_uid(const Endpoint& client, const Endpoint& server) {
  return find_client_uid(read_table("/proc/net/tcp"), read_table("/proc/net/tcp6"), client, server);
}

}  // namespace tosk_daemon::http::peer
