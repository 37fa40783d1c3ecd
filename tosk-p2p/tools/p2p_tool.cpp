// A tunnel transport on command, for tests that run it in network
// namespaces:
//   tosk-p2p-tool classify <server:port>...
// prints the NAT class on the first line, then each reflexive address.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "tosk_p2p/transport.h"

namespace {

using namespace tosk_p2p;

tosk_rt::Task<void> classify(std::shared_ptr<Transport> t, std::vector<SockAddr> servers) {
  auto nat_task = t->classify_nat(servers);
  const NatClass nat = co_await std::move(nat_task);
  auto addrs_task = t->reflexive_addrs(servers);
  const auto addrs = co_await std::move(addrs_task);
  std::printf("%s\n", std::string(tosk_protocol::text(nat)).c_str());
  for (const auto& a : addrs) std::printf("%s\n", a.to_string().c_str());
}

int usage() {
  std::fprintf(stderr, "usage: tosk-p2p-tool classify <server:port>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "classify") return usage();
  std::vector<SockAddr> servers;
  for (int i = 2; i < argc; ++i) {
    auto a = SockAddr::parse(argv[i]);
    if (!a) return usage();
    servers.push_back(*a);
  }
  boost::asio::io_context io;
  auto bound = Transport::bind_dual(io.get_executor(), false);
  if (!bound) {
    std::fprintf(stderr, "tosk-p2p-tool: %s\n", bound.error().message().c_str());
    return 1;
  }
  auto [transport, events] = Transport::spawn(io.get_executor(), tosk_protocol::crypto::X25519Secret::generate(),
                                              std::move(bound->ipv4), std::move(bound->ipv6));
  int rc = 1;
  boost::asio::co_spawn(io, classify(transport, servers), [&](std::exception_ptr e) {
    rc = e ? 1 : 0;
    io.stop();
  });
  io.run();
  return rc;
}
