// Which local user owns the other end of a loopback TCP connection, read
// from the kernel's socket tables (/proc/net/tcp and tcp6). The cockpit's
// pages carry the token, so only the daemon's own user may connect at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tosk_daemon::http::peer {

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d) and a port.
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

Endpoint v4(std::array<std::uint8_t, 4> a, std::uint16_t port);

struct TcpRow {
  Endpoint local;
  Endpoint remote;
  unsigned state = 0;  // 6 is TIME_WAIT
  std::uint32_t uid = 0;
};

// One data row of /proc/net/tcp (`v6` false) or tcp6; none for the header
// line or anything malformed.
std::optional<TcpRow> parse_tcp_row(std::string_view line, bool v6);

// The uid of the socket whose local end is `client` and remote end
// `server` (the accepted connection's peer and own addresses), skipping
// TIME_WAIT rows; none when no table has it.
std::optional<std::uint32_t> find_client_uid(std::string_view tcp, std::string_view tcp6, const Endpoint& client,
                                             const Endpoint& server);

// The kernel's answer to one sock_diag lookup of the socket whose local end
// is `client` and remote end `server`: its uid, or none when there is no
// such socket (or it is in TIME_WAIT). `answered` is false when the kernel
// gave no answer at all (no sock_diag here). Does not block.
struct KernelLookup {
  std::optional<std::uint32_t> uid;
  bool answered = false;
};
KernelLookup kernel_client_uid(const Endpoint& client, const Endpoint& server);

// The same on the running system: one sock_diag lookup of that socket, or
// the tables when the kernel does not answer those. Blocking; cheap with
// sock_diag, a read of every TCP socket without it.
std::optional<std::uint32_t> client_uid(const Endpoint& client, const Endpoint& server);

}  // namespace tosk_daemon::http::peer
