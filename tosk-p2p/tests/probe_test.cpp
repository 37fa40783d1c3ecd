// STUN probing through the transport's sockets, on a manual clock, and the
// NAT class the answers give.
#include "tosk_p2p/probe.h"

#include "p2p_test_util.h"

namespace tosk_p2p::test {
namespace {

using probe::classify_from_reflexive;

// Each row gives the reflexive answers, the IPv4 socket's port (none when there is no IPv4 socket)
// and the class wanted, checked against the single local address 192.0.2.2. In this table, no
// answers or a lone answer give unknown. Two equal answers give cone, and two answers that differ
// only in port give symmetric. An answer equal to our address and port gives open, even beside a
// differing answer, but only when a port is given.
TEST(Classify, NatTable) {
  const std::vector<IpAddr> local = {*IpAddr::parse("192.0.2.2")};
  struct Case {
    std::vector<const char*> answers;
    std::optional<std::uint16_t> port;
    NatClass want;
  };
  const Case cases[] = {
      {{}, 4000, NatClass::unknown},
      {{"203.0.113.9:4000", "203.0.113.9:4000"}, 4000, NatClass::cone},
      {{"203.0.113.9:4000", "203.0.113.9:4001"}, 4000, NatClass::symmetric},
      {{"203.0.113.9:4000"}, 4000, NatClass::unknown},
      {{"192.0.2.2:4000"}, 4000, NatClass::open},
      {{"203.0.113.9:4000", "192.0.2.2:4000"}, 4000, NatClass::open},
      // Our address but another port: a NAT that kept the address.
      {{"192.0.2.2:4001"}, 4000, NatClass::unknown},
      {{"192.0.2.2:4001", "192.0.2.2:4001"}, 4000, NatClass::cone},
      // No IPv4 socket: never open.
      {{"192.0.2.2:4000", "192.0.2.2:4000"}, std::nullopt, NatClass::cone},
  };
  for (const auto& c : cases) {
    std::vector<SockAddr> answers;
    // addr records a failure for text that does not parse, so a mistyped row fails loudly; the
    // streamed count only roughly labels the row, since several rows share it.
    for (auto a : c.answers) answers.push_back(addr(a));
    EXPECT_EQ(classify_from_reflexive(answers, local, c.port), c.want) << c.answers.size();
  }
}

TEST(Probe, DedupV4Servers) {
  auto got = probe::dedup_v4_servers(
      {addr("203.0.113.2:3478"), addr("[2001:db8::2]:3478"), addr("203.0.113.2:3478"), addr("203.0.113.2:3479")});
  EXPECT_EQ(got, (std::vector<SockAddr>{addr("203.0.113.2:3478"), addr("203.0.113.2:3479")}));
}

// A transport on a loopback socket with a manual clock.
struct ProbeRig {
  asio::io_context io;
  // Shared by the transport's options and the test, so probe waits sleep on this clock and drive()
  // can jump it to their deadlines; FakeStun stamps arrivals with it too.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Transport> transport;
  std::optional<EventReceiver> events;

  ProbeRig() {
    TransportOptions opts;
    opts.clock = clock;
    std::tie(transport, events) = loopback_transport(io, std::move(opts));
  }
  std::unique_ptr<FakeStun> server(std::optional<SockAddr> mapped) {
    return std::make_unique<FakeStun>(io, *clock, mapped);
  }
};

// drive() jumps the clock straight to each resend deadline and pumps the server in every check, so
// the gaps come out at exactly 500 ms. A pending count of zero afterwards shows that the timed-out
// transaction was removed.
TEST(Probe, SilentServerGetsFiveIdenticalRequestsHalfASecondApart) {
  ProbeRig rig;
  auto server = rig.server(std::nullopt);
  EXPECT_FALSE(probe_once(rig.io, *rig.clock, *rig.transport, *server));
  ASSERT_EQ(server->requests.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(server->requests[i], server->requests[0]);
    EXPECT_EQ(server->arrivals[i] - server->arrivals[i - 1], Duration(500ms));
  }
  EXPECT_EQ(rig.transport->pending()->size(), 0u);
}

TEST(Probe, AnswerEndsTheProbeAndForgetsTheTransaction) {
  ProbeRig rig;
  auto server = rig.server(addr("203.0.113.9:4000"));
  EXPECT_EQ(probe_once(rig.io, *rig.clock, *rig.transport, *server), addr("203.0.113.9:4000"));
  // One request is enough when it is answered, and the fulfilled transaction leaves the pending
  // set.
  EXPECT_EQ(server->requests.size(), 1u);
  EXPECT_EQ(rig.transport->pending()->size(), 0u);
}

TEST(Probe, AnswerLandingAsTheWaitEndsIsStillTaken) {
  ProbeRig rig;
  auto server = rig.server(std::nullopt);
  std::optional<std::optional<SockAddr>> result;
  asio::co_spawn(rig.io, probe::reflexive_probe(rig.transport->probe_context(), server->peer.local()),
                 [&](std::exception_ptr, std::optional<SockAddr> r) { result = r; });
  // Runs only until the first request reaches the server, so the probe is now inside its first 500
  // ms wait.
  drive(rig.io, *rig.clock, [&] {
    server->pump();
    return !server->requests.empty();
  });
  // The answer and the end of the first wait reach the probe in one turn.
  tosk_protocol::stun::TxId id;
  // Takes the transaction id from byte 8 onward of the request, as FakeStun::pump does.
  std::copy(server->requests[0].begin() + 8, server->requests[0].end(), id.begin());
  server->peer.send(*rig.transport->v4_local(), binding_response(id, addr("203.0.113.9:4000")));
  // Sending first and then moving the clock a full wait leaves both the datagram and the expired
  // timer ready when the io_context next runs.
  rig.clock->advance(500ms);
  drive(rig.io, *rig.clock, [&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, addr("203.0.113.9:4000"));
}

TEST(Probe, NoSocketOfTheFamilySendsNothing) {
  ProbeRig rig;
  // The transport has only an IPv4 loopback socket, so an IPv6 server gets no request; the clock
  // still at Instant{} shows that no wait was taken.
  auto got = run_task(rig.io, *rig.clock, probe::reflexive_probe(rig.transport->probe_context(), addr("[::1]:3478")));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(rig.clock->now(), Instant{});
  auto addrs = run_task(rig.io, *rig.clock, rig.transport->reflexive_addrs({addr("[::1]:3478")}));
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
  auto nat = run_task(rig.io, *rig.clock, rig.transport->classify_nat({addr("[::1]:3478")}));
  EXPECT_EQ(nat, NatClass::unknown);
  EXPECT_EQ(rig.clock->now(), Instant{});
}

TEST(Probe, ClassifyAsksOnlyTheFirstThreeServers) {
  ProbeRig rig;
  std::vector<std::unique_ptr<FakeStun>> servers;
  // All four servers report the same mapping, so three equal answers give cone; the fourth server
  // is never asked, which shows the list is cut to three before any send.
  for (int i = 0; i < 4; ++i) servers.push_back(rig.server(addr("203.0.113.9:4000")));
  std::vector<SockAddr> list;
  for (auto& s : servers) list.push_back(s->peer.local());
  std::optional<NatClass> nat;
  asio::co_spawn(rig.io, rig.transport->classify_nat(list), [&](std::exception_ptr, NatClass n) { nat = n; });
  drive(rig.io, *rig.clock, [&] {
    for (auto& s : servers) s->pump();
    return nat.has_value();
  });
  EXPECT_EQ(nat, NatClass::cone);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(servers[i]->requests.size(), 1u) << i;
  EXPECT_TRUE(servers[3]->requests.empty());
}

TEST(Probe, DifferentMappingsAreSymmetricAndReflexiveAddrsKeepEachOnce) {
  ProbeRig rig;
  // a and c report port 4000 and b reports 4001, so the mappings differ; reflexive_addrs then
  // keeps the repeated 4000 once, giving two entries.
  FakeStun a(rig.io, *rig.clock, addr("203.0.113.9:4000")), b(rig.io, *rig.clock, addr("203.0.113.9:4001")),
      c(rig.io, *rig.clock, addr("203.0.113.9:4000"));
  const std::vector<SockAddr> list = {a.peer.local(), b.peer.local(), c.peer.local()};
  auto pump = [&] {
    a.pump();
    b.pump();
    c.pump();
  };
  std::optional<NatClass> nat;
  asio::co_spawn(rig.io, rig.transport->classify_nat(list), [&](std::exception_ptr, NatClass n) { nat = n; });
  drive(rig.io, *rig.clock, [&] {
    pump();
    return nat.has_value();
  });
  EXPECT_EQ(nat, NatClass::symmetric);

  std::optional<std::vector<SockAddr>> got;
  asio::co_spawn(rig.io, rig.transport->reflexive_addrs(list),
                 [&](std::exception_ptr, std::vector<SockAddr> r) { got = r; });
  drive(rig.io, *rig.clock, [&] {
    pump();
    return got.has_value();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

TEST(Probe, AnswerForAnUnknownTransactionChangesNothing) {
  PendingProbes pending;
  tosk_protocol::stun::TxId id{};
  // An id that was never registered is refused and no entry is created for it.
  EXPECT_FALSE(pending.fulfil(id, addr("203.0.113.9:4000")));
  EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
}  // namespace tosk_p2p::test
