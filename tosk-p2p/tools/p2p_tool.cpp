// A tunnel transport on command, for tests that run it in network
// namespaces:
//   tosk-p2p-tool classify <server:port>...
//     prints the NAT class on the first line, then each reflexive address.
//   tosk-p2p-tool tunnel <server:port>...
//     prints "key <hex>", "reflexive <addr>" per address, then "ready"; then
//     reads commands, one a line, from standard input:
//       expect <conn id> <key hex>
//       connect <conn id> <key hex> <addr>...   (dials and punches)
//       punch <conn id> <addr>...
//       send <key hex> <text>
//     and prints "established <conn id> <key hex>", "message <conn id>
//     <text>", "closed <conn id> <reason>" as the tunnels report. Ends at the
//     end of its input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <unistd.h>

#include <cstdio>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "tosk_p2p/transport.h"

namespace {

namespace asio = boost::asio;
using namespace tosk_p2p;
using tosk_protocol::PeerKey;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

tosk_rt::Task<void> classify(std::shared_ptr<Transport> t, std::vector<SockAddr> servers) {
  auto nat_task = t->classify_nat(servers);
  const NatClass nat = co_await std::move(nat_task);
  auto addrs_task = t->reflexive_addrs(servers);
  const auto addrs = co_await std::move(addrs_task);
  say(std::string(tosk_protocol::text(nat)));
  for (const auto& a : addrs) say(a.to_string());
}

tosk_rt::Task<void> report(EventReceiver events) {
  for (;;) {
    auto next = events.recv();
    auto ev = co_await std::move(next);
    if (!ev) co_return;
    if (auto* e = std::get_if<tunnel_event::Established>(&*ev)) {
      say("established " + std::to_string(e->conn_id) + " " + e->peer.to_hex());
    } else if (auto* m = std::get_if<tunnel_event::Message>(&*ev)) {
      say("message " + std::to_string(m->conn_id) + " " + std::string(m->payload.begin(), m->payload.end()));
    } else if (auto* c = std::get_if<tunnel_event::Closed>(&*ev)) {
      say("closed " + std::to_string(c->conn_id) + " " +
          std::string(c->reason ? conn::text(*c->reason) : std::string_view("none")));
    }
  }
}

std::vector<SockAddr> addrs_of(std::istream& in) {
  std::vector<SockAddr> out;
  for (std::string w; in >> w;)
    if (auto a = SockAddr::parse(w)) out.push_back(*a);
  return out;
}

void command(Transport& t, const std::string& line) {
  std::istringstream in(line);
  std::string verb, key_hex;
  std::uint64_t id = 0;
  in >> verb;
  if (verb == "expect" && in >> id >> key_hex) {
    if (auto k = PeerKey::from_hex(key_hex)) t.expect_responder(id, key_hex, {*k}, std::chrono::seconds(60));
  } else if (verb == "connect" && in >> id >> key_hex) {
    auto k = PeerKey::from_hex(key_hex);
    auto cands = addrs_of(in);
    if (k) {
      t.punch(id, cands);
      t.connect_candidates(*k, id, cands);
    }
  } else if (verb == "punch" && in >> id) {
    t.punch(id, addrs_of(in));
  } else if (verb == "send" && in >> key_hex) {
    std::string text;
    std::getline(in >> std::ws, text);
    auto k = PeerKey::from_hex(key_hex);
    if (!k || !t.send_to_peer(*k, tosk_protocol::as_bytes(text))) say("unsent");
  } else {
    say("bad command");
  }
}

tosk_rt::Task<void> tunnel(std::shared_ptr<Transport> t, std::vector<SockAddr> servers, PeerKey self) {
  say("key " + self.to_hex());
  auto addrs_task = t->reflexive_addrs(servers);
  const auto addrs = co_await std::move(addrs_task);
  for (const auto& a : addrs) say("reflexive " + a.to_string());
  say("ready");
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, buf, '\n', tosk_rt::use_tuple);
    if (ec) co_return;
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    command(*t, line);
  }
}

int usage() {
  std::fprintf(stderr, "usage: tosk-p2p-tool classify|tunnel <server:port>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode != "classify" && mode != "tunnel") return usage();
  std::vector<SockAddr> servers;
  for (int i = 2; i < argc; ++i) {
    auto a = SockAddr::parse(argv[i]);
    if (!a) return usage();
    servers.push_back(*a);
  }
  asio::io_context io;
  auto bound = Transport::bind_dual(io.get_executor(), false);
  if (!bound) {
    std::fprintf(stderr, "tosk-p2p-tool: %s\n", bound.error().message().c_str());
    return 1;
  }
  auto key = tosk_protocol::crypto::X25519Secret::generate();
  const PeerKey self = key.public_key();
  auto [transport, events] =
      Transport::spawn(io.get_executor(), std::move(key), std::move(bound->ipv4), std::move(bound->ipv6));
  int rc = 1;
  auto done = [&](std::exception_ptr e) {
    rc = e ? 1 : 0;
    io.stop();
  };
  if (mode == "classify") {
    asio::co_spawn(io, classify(transport, servers), done);
  } else {
    asio::co_spawn(io, report(std::move(events)), asio::detached);
    asio::co_spawn(io, tunnel(transport, servers, self), done);
  }
  io.run();
  return rc;
}
