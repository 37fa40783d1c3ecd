// The tunnel manager against a real transport on this machine: STUN server
// texts, the send state table, signalling drops and limits, the event
// handlers, inbound routing, the sweeper and the relay fallback, and the
// event loop with live connections to bare transports. Nothing is sent
// outside 127.0.0.1; the only STUN server probed is a stand-in there.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <numeric>
#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "far_peer.h"
#include "relay_capture.h"
#include "relay_fakes.h"
#include "sealing_peers.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tunnel_world.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_daemon/tunnel/inbound_effects.h"
#include "tosk_daemon/outgoing/outgoing.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_mesh/room/host.h"
#include "tosk_p2p/crypto/handshake.h"
#include "tosk_protocol/p2p.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/stun.h"

namespace tosk_daemon::tunnel {
namespace {

namespace fx = react::effect::fx;
namespace peer = tosk_protocol::peer;
using tosk_protocol::signaling::ClientMsg;
namespace client = tosk_protocol::signaling::client;
using tosk_protocol::wire::WireEvent;

PeerKey some_key(std::uint8_t b) {
  PeerKey k;
  k.bytes.fill(b);
  return k;
}

SockAddr loopback(std::uint16_t port) { return SockAddr{tosk_p2p::IpAddr::v4_of(127, 0, 0, 1), port}; }

// Waits, a millisecond at a time, until `done` holds.
template <class F>
rt::Task<void> until(F done) {
  while (!done()) {
    auto nap = rt::sleep_for(std::chrono::milliseconds(1));
    (void)co_await std::move(nap);
  }
}

// What the user was told: notices and file errors, without the relay
// link's state changes a round trip brings.
std::vector<WireEvent> told(tosk_test::Published& seen) {
  auto evs = seen.events();
  std::erase_if(evs, [](const WireEvent& e) { return !e.is<WireEvent::System>() && !e.is<WireEvent::FileError>(); });
  return evs;
}

// Adds what the user was told since the last look to `kept`; its size.
std::size_t keep_told(tosk_test::Published& seen, std::vector<WireEvent>& kept) {
  for (auto& e : told(seen)) kept.push_back(std::move(e));
  return kept.size();
}

// Loopback counts as a routable address while one lives: the tests' peers
// are on this machine.
struct AllowLoopback {
  AllowLoopback() { ::setenv("TOSK_ALLOW_LOOPBACK", "1", 1); }
  ~AllowLoopback() { ::unsetenv("TOSK_ALLOW_LOOPBACK"); }
};

using tosk_test::direct_chat;
using tosk_test::FarPeer;
using tosk_test::patient_timings;

class TunnelManager : public tosk_test::TunnelWorld {
 protected:
  void add_contact(const std::string& nick, const PeerKey& key, std::vector<std::string> endpoints = {},
                   std::optional<std::int64_t> direct_ok = std::nullopt) {
    tosk_config::contacts::Contact c;
    c.routing_key_hex = key.to_hex();
    c.endpoints = std::move(endpoints);
    c.last_direct_ok_ts = direct_ok;
    st->contacts.insert(nick, c);
  }

  // A grant of the device's whose signature fails its check.
  static tosk_protocol::PrekeyGrant forged_grant(tosk_test::PeerDevice& d) {
    auto g = d.grant();
    g.signed_prekey_sig.bytes[3] ^= 0x40;
    return g;
  }

  // What the outbox would write to the relay now, decoded.
  std::vector<ClientMsg> sent_to_relay() {
    std::vector<ClientMsg> out;
    go([&](rt::Executor) -> rt::Task<void> {
      auto writing = tosk_test::drain_written(st);
      const auto frames = co_await std::move(writing);
      out = tosk_test::decode_frames(frames);
    });
    return out;
  }

  template <class M>
  static std::vector<M> only(const std::vector<ClientMsg>& msgs) {
    std::vector<M> out;
    for (const auto& m : msgs) {
      if (const auto* x = m.get_if<M>()) out.push_back(*x);
    }
    return out;
  }

  // A direct message to `nick` waiting behind the tunnel attempt its send
  // opens (loopback counts as an address meanwhile), the relay's look-up at
  // the send answered with `reply`; its time stamp, its id. Its driver's own
  // deadline gives the tunnel four seconds.
  tosk_protocol::TimestampMs waiting_dm(const std::string& nick, const std::string& text,
                                        state::types::WhoisOpReply reply) {
    AllowLoopback loopback;
    const tosk_protocol::TimestampMs ts = st->next_send_ts();
    std::optional<outgoing::Answer> out;
    go([&](rt::Executor ex) -> rt::Task<void> {
      // The relay is asked at the send only while its link is up.
      co_await st->on_relay_state_change(state::RelayLinkState::Connected);
      boost::asio::co_spawn(ex, tosk_test::answer_whois(st, reply), boost::asio::detached);
      auto sending = outgoing::send(st, nick, text, ts, std::chrono::steady_clock::now());
      out = co_await std::move(sending);
    });
    EXPECT_TRUE(out && *out && (*out)->is<tosk_protocol::resp::SendResult>()) << text;
    EXPECT_EQ(stage_of(nick, ts), state::OutgoingStage::tunnel) << text;
    return ts;
  }
  std::optional<state::OutgoingStage> stage_of(const std::string& nick, tosk_protocol::TimestampMs ts) {
    auto m = st->outgoing.find(nick, ts);
    if (!m) return std::nullopt;
    return st->outgoing.with(*m, [](const state::OutgoingFields& f) { return f.stage; });
  }
  std::size_t at_stage(const std::string& nick, state::OutgoingStage stage) {
    std::size_t n = 0;
    for (const auto& m : st->outgoing.of_nick(nick)) {
      n += st->outgoing.with(*m, [](const state::OutgoingFields& f) { return f.stage; }) == stage;
    }
    return n;
  }

  TunnelSend send(const PeerKey& key, const std::string& nick, Bytes payload, bool queue) {
    TunnelSend out = TunnelSend::NotSent;
    go([&](rt::Executor) -> rt::Task<void> { out = co_await t->try_send_inner(st, key, nick, payload, queue); });
    return out;
  }

};

// ---- start-up --------------------------------------------------------------------

TEST(StunServers, TextsAreCompletedWithTheDefaultPortUnlessTheyEndInOne) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"stun.example", "stun.example:3478"},
                                         {"stun.example:19302", "stun.example:19302"},
                                         {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
                                         {"host:99999", "host:99999:3478"},
                                         {"host:+65535", "host:+65535"},
                                         {"host:+", "host:+:3478"},
                                         {"host:65536", "host:65536:3478"}}) {
    EXPECT_EQ(complete_stun_spec(c.in), c.out) << c.in;
  }
}

TEST(StunServers, TheEnvironmentReplacesTheSettingsAndIpv6OnlyHasNone) {
  tosk_config::Config cfg;
  cfg.stun_servers = {"from.settings"};
  EXPECT_EQ(resolve_stun_servers(cfg, false, std::string(" a , ,b ")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(resolve_stun_servers(cfg, false, std::string("")).empty());
  EXPECT_TRUE(resolve_stun_servers(cfg, false, std::string(" , ")).empty());
  EXPECT_EQ(resolve_stun_servers(cfg, false, std::nullopt), cfg.stun_servers);
  EXPECT_TRUE(resolve_stun_servers(cfg, true, std::string("a,b")).empty());
}

TEST(StunServers, TwoTextsForOneAddressGiveOneEntry) {
  std::vector<SockAddr> seen, out;
  resolve_spec("127.0.0.1", seen, out);
  resolve_spec("127.0.0.1:3478", seen, out);
  resolve_spec("127.0.0.1:+3479", seen, out);
  EXPECT_EQ(out, (std::vector<SockAddr>{loopback(3478), loopback(3479)}));
}

TEST(TunnelTimings, TheTestHookShortensSilenceAndRetries) {
  const auto plain = tunnel_timings(std::nullopt);
  EXPECT_EQ(plain.dead_after, tosk_p2p::Timings{}.dead_after);
  const auto short_lived = tunnel_timings(std::string("4"));
  EXPECT_EQ(short_lived.dead_after, std::chrono::seconds(4));
  EXPECT_EQ(short_lived.data_tries, 10u);
  EXPECT_EQ(tunnel_timings(std::string("x")).dead_after, tosk_p2p::Timings{}.dead_after);
}

// ---- sending ---------------------------------------------------------------------

TEST_F(TunnelManager, ANewAttemptOffersOnceAndLaterSendsWaitBehindIt) {
  start();
  const PeerKey bob = some_key(7);
  EXPECT_EQ(send(bob, "bob", Bytes{1}, true), TunnelSend::Queued);
  EXPECT_EQ(send(bob, "bob", Bytes{2}, true), TunnelSend::Queued);
  EXPECT_EQ(send(bob, "bob", Bytes{3}, false), TunnelSend::NotSent);
  const auto attempt = t->establishing.get(bob);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->queued, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
  EXPECT_EQ(t->nicks.get(bob), "bob");
  const auto offers = only<client::SignalToDevice>(sent_to_relay());
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].to, "bob");
  EXPECT_EQ(offers[0].device_key, bob);
  ASSERT_TRUE(offers[0].signal.is<tosk_protocol::signal_kind::Offer>());
  EXPECT_EQ(offers[0].signal.get_if<tosk_protocol::signal_kind::Offer>()->conn_id, attempt->conn_id);
}

TEST_F(TunnelManager, WithoutTheQueueFlagAnAttemptStartsButThePayloadIsNotKept) {
  start();
  const PeerKey bob = some_key(7);
  EXPECT_EQ(send(bob, "bob", Bytes{1}, false), TunnelSend::NotSent);
  const auto attempt = t->establishing.get(bob);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(attempt->queued.empty());
  EXPECT_EQ(only<client::SignalToDevice>(sent_to_relay()).size(), 1u);
}

// A connection still in its handshake holds what it is given until the
// handshake is done, and loses it if the handshake gives up: that is queued,
// never sent. Beside an attempt under way, the attempt keeps it instead.
TEST_F(TunnelManager, OnlyAConnectionWithItsSessionUpTakesThePayloadAsSent) {
  start();
  const PeerKey bob = some_key(7);
  t->transport->connect_candidates(bob, 42, {loopback(9)});
  EXPECT_EQ(send(bob, "bob", Bytes{1}, true), TunnelSend::Queued);
  EXPECT_EQ(send(bob, "bob", Bytes{2}, false), TunnelSend::NotSent);
  EXPECT_FALSE(t->establishing.contains(bob)) << "the dial stands for an attempt";
  EXPECT_TRUE(has_live_tunnel(*st, "bob") == false) << "no key is known for the nick";
  add_contact("bob", bob);
  EXPECT_TRUE(has_live_tunnel(*st, "bob"));
  EXPECT_TRUE(only<client::SignalToDevice>(sent_to_relay()).empty());

  t->establishing.insert(bob, Establishing{42, tosk_mesh::host::now_ms(), {}, {}, "bob"});
  EXPECT_EQ(send(bob, "bob", Bytes{3}, true), TunnelSend::Queued);
  EXPECT_EQ(t->establishing.get(bob)->queued, std::vector<Bytes>{Bytes{3}});

  FarPeer carol(io.get_executor());
  t->transport->connect_candidates(carol.key, 43, {carol.addr()});
  go([&](rt::Executor) -> rt::Task<void> {
    auto up = until([&] { return t->transport->has_session(carol.key); });
    co_await std::move(up);
  });
  EXPECT_EQ(send(carol.key, "carol", Bytes{4}, false), TunnelSend::Sent);
}

TEST_F(TunnelManager, AFrameTooLargeIsNotSentAndNothingIsQueued) {
  start();
  const PeerKey bob = some_key(7);
  // Random bytes do not compress: find the payload sizes whose frames are
  // exactly at and one past the limit.
  std::optional<Bytes> at_limit, over;
  for (std::size_t n = tosk_p2p::max_frame_bytes - 16; n <= tosk_p2p::max_frame_bytes + 1; ++n) {
    Bytes p(n);
    tosk_protocol::crypto::random_fill(p);
    Bytes framed;
    ASSERT_TRUE(tosk_protocol::compress::frame(p, framed));
    if (framed.size() == tosk_p2p::max_frame_bytes) at_limit = p;
    if (framed.size() == tosk_p2p::max_frame_bytes + 1) over = p;
  }
  ASSERT_TRUE(over && at_limit);
  EXPECT_EQ(send(bob, "bob", *over, true), TunnelSend::NotSent);
  EXPECT_FALSE(t->establishing.contains(bob));
  EXPECT_EQ(send(bob, "bob", *at_limit, true), TunnelSend::Queued);
}

TEST_F(TunnelManager, TwoOverlappingFirstSendsMakeOneAttemptWithBothPayloadsInOrder) {
  start(false);
  const PeerKey bob = some_key(7);
  TunnelSend a = TunnelSend::NotSent, b = TunnelSend::NotSent;
  go([&](rt::Executor ex) -> rt::Task<void> {
    // Both wait in the candidate gathering until the STUN list is known.
    auto first = [&]() -> rt::Task<void> {
      std::string nick = "bob";
      Bytes p{1};
      a = co_await t->try_send_strict(st, bob, nick, p);
    };
    auto second = [&]() -> rt::Task<void> {
      std::string nick = "bob";
      Bytes p{2};
      b = co_await t->try_send_strict(st, bob, nick, p);
    };
    boost::asio::co_spawn(ex, first(), boost::asio::detached);
    boost::asio::co_spawn(ex, second(), boost::asio::detached);
    (void)co_await rt::sleep_for(std::chrono::milliseconds(20));
    t->set_stun_servers({});
    while (a == TunnelSend::NotSent || b == TunnelSend::NotSent) {
      (void)co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(a, TunnelSend::Queued);
  EXPECT_EQ(b, TunnelSend::Queued);
  EXPECT_EQ(t->establishing.get(bob)->queued, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
  EXPECT_EQ(only<client::SignalToDevice>(sent_to_relay()).size(), 1u);
}

// A roster or a whois can list this device under its own nick: nothing is
// offered to it, so no attempt waits to be reported as unreachable.
TEST_F(TunnelManager, NothingIsOfferedToThisDeviceItself) {
  start();
  const PeerKey own = st->our_peer_key();
  EXPECT_EQ(send(own, "carol", Bytes{1}, true), TunnelSend::NotSent);
  EXPECT_EQ(send(own, "carol", Bytes{2}, false), TunnelSend::NotSent);
  EXPECT_FALSE(t->establishing.contains(own));
  EXPECT_TRUE(only<client::SignalToDevice>(sent_to_relay()).empty());
}

// With nothing a peer could dial (a network namespace of its own, with no
// route and no STUN server), a send opens no attempt and sends no offer: the
// caller takes the relay at once instead of waiting for the give-up.
TEST_F(TunnelManager, WithoutARoutableCandidateNoAttemptIsOpened) {
  ::unsetenv("TOSK_ALLOW_LOOPBACK");
  bool isolated = false;
  std::optional<TunnelSend> queued, unqueued;
  bool attempt = true;
  std::vector<ClientMsg> sent;
  std::vector<std::string> gathered{"unset"};
  // Namespaces belong to the thread: everything runs on this one.
  std::thread alone([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    start();
    go([&](rt::Executor) -> rt::Task<void> {
      auto gathering = t->gather_candidates(st);
      gathered = co_await std::move(gathering);
    });
    queued = send(some_key(7), "bob", Bytes{1}, true);
    unqueued = send(some_key(7), "bob", Bytes{2}, false);
    attempt = t->establishing.contains(some_key(7));
    sent = sent_to_relay();
  });
  alone.join();
  if (!isolated) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << "unshare failed";
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  EXPECT_TRUE(gathered.empty()) << fmt::format("{}", fmt::join(gathered, ", "));
  EXPECT_EQ(queued, TunnelSend::NotSent);
  EXPECT_EQ(unqueued, TunnelSend::NotSent);
  EXPECT_FALSE(attempt);
  EXPECT_TRUE(only<client::SignalToDevice>(sent).empty());
}

TEST(Signalling, AnAttemptNeedsOneAddressAPeerCouldDial) {
  ::unsetenv("TOSK_ALLOW_LOOPBACK");
  struct Case {
    std::vector<std::string> candidates;
    bool route;
  };
  const std::vector<Case> cases{
      {{}, false},
      {{"junk", "127.0.0.1:4000", "[::1]:4000", "169.254.1.1:4000", "0.0.0.0:4000", "198.51.100.9:0"}, false},
      {{"192.168.1.5:4000"}, true},
      {{"junk", "203.0.113.10:4000"}, true},
      {{"[2001:db8::1]:4000"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offers_a_route(c.candidates), c.route) << fmt::format("{}", fmt::join(c.candidates, ", "));
  }
}

// Conn ids cross the relay and admit a peer's first handshake: like every
// other id the product makes, they come from the secure source. No product
// source may use a predictable generator.
TEST(ConnIds, NoProductSourceUsesAPredictableGenerator) {
  const std::filesystem::path root = std::filesystem::path(TOSK_TESTDATA_DIR) / "..";
  const std::vector<std::string> banned{"mt19937", "minstd_rand", "default_random_engine", "ranlux", "std::rand(",
                                        "random_device", "srand("};
  std::size_t scanned = 0;
  for (const auto& component : std::filesystem::directory_iterator(root)) {
    const auto name = component.path().filename().string();
    if (!name.starts_with("tosk-")) continue;
    for (const char* part : {"src", "include"}) {
      const auto dir = component.path() / part;
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = f.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(f.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++scanned;
        for (const auto& word : banned) {
          EXPECT_EQ(text.find(word), std::string::npos) << f.path() << " uses " << word;
        }
      }
    }
  }
  EXPECT_GT(scanned, 100u);
}

// ---- signalling ------------------------------------------------------------------

TEST(Signalling, PreDialAndCandidateCacheThresholds) {
  EXPECT_TRUE(predial_fresh(1'000, 1'000 + 7'199'999));
  EXPECT_FALSE(predial_fresh(1'000, 1'000 + 7'200'000));
  EXPECT_TRUE(predial_fresh(5'000, 1'000)) << "a time in the future counts as age 0";
  EXPECT_FALSE(predial_fresh(std::nullopt, 1'000));
  EXPECT_TRUE(cache_fresh(1'000, 1'000 + 29'999));
  EXPECT_FALSE(cache_fresh(1'000, 1'000 + 30'000));
}

TEST(Signalling, APeerListsAtMostEightRoutableAddresses) {
  ::unsetenv("TOSK_ALLOW_LOOPBACK");
  std::vector<std::string> offered{"127.0.0.1:1000", "[::1]:1000", "169.254.1.1:1000", "[fe80::1]:1000", "junk",
                                   "0.0.0.0:1000"};
  for (int i = 1; i <= 12; ++i) offered.push_back(fmt::format("198.51.100.{}:4000", i));
  const auto kept = peer_candidates(offered);
  ASSERT_EQ(kept.size(), max_peer_candidates);
  EXPECT_EQ(kept.front().to_string(), "198.51.100.1:4000");
  EXPECT_EQ(kept.back().to_string(), "198.51.100.8:4000");
}

TEST_F(TunnelManager, OneBurstPerConnId) {
  start();
  EXPECT_TRUE(t->first_punch(5));
  EXPECT_FALSE(t->first_punch(5));
  EXPECT_TRUE(t->first_punch(6));
}

// An offer the relay hands over twice makes one punch burst, not one per
// copy. Loopback counts as routable here
// only because the test allows it.
TEST_F(TunnelManager, ARepeatedOfferPunchesOneBurst) {
  AllowLoopback allowed;
  start();
  const PeerKey alice = some_key(9);
  add_contact("alice", alice);
  boost::asio::ip::udp::socket target(io,
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  target.non_blocking(true);
  const std::string at = loopback(target.local_endpoint().port()).to_string();
  int punches = 0;
  auto count = [&] {
    std::array<std::uint8_t, 64> buf{};
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    for (;;) {
      const auto n = target.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) break;
      auto p = tosk_protocol::p2p::Packet::decode(tosk_protocol::ByteView(buf.data(), n));
      if (p && p->conn_id == 77 && std::holds_alternative<tosk_protocol::p2p::Punch>(p->body)) ++punches;
    }
    return punches;
  };
  const auto rounds = static_cast<int>(tosk_p2p::Timings{}.punch_rounds);
  go(
      [&](rt::Executor) -> rt::Task<void> {
        for (int i = 0; i < 2; ++i) {
          std::string from = "alice";
          std::vector<std::string> cands{at};
          auto offering = t->on_offer(st, from, 77, cands, alice);
          co_await std::move(offering);
        }
        auto burst = until([&] { return count() >= rounds; });
        co_await std::move(burst);
        // A second burst would run beside the first: give it time to show.
        auto nap = rt::sleep_for(std::chrono::seconds(1));
        (void)co_await std::move(nap);
      },
      std::chrono::seconds(60));
  EXPECT_EQ(count(), rounds);
}

// A nick we hold no key for offers: the relay is asked who it is, and the
// offer is answered with only the devices it lists admitted. The pump that
// handed over the offer is not held meanwhile (the relay's answer comes
// through it): `on_offer` returns before the whois is answered.
TEST_F(TunnelManager, AnOfferFromANickWithoutAKnownKeyIsAnsweredForTheDevicesTheRelayLists) {
  std::vector<std::uint64_t> responders;
  tosk_p2p::TransportOptions options;
  options.start_conn = [&](tosk_p2p::ConnStart s) { responders.push_back(s.conn_id); };
  start(true, std::move(options));
  const auto alice_secret = tosk_protocol::crypto::X25519Secret::generate();
  const auto other_secret = tosk_protocol::crypto::X25519Secret::generate();
  const PeerKey alice = alice_secret.public_key();
  std::vector<ClientMsg> written;
  auto answered = [&] { return !only<client::SignalToNick>(written).empty(); };
  go(
      [&](rt::Executor) -> rt::Task<void> {
        std::string from = "alice";
        // Nothing to punch: no datagram leaves this machine.
        std::vector<std::string> cands{"not an address"};
        auto offering = t->on_offer(st, from, 77, cands, std::nullopt);
        co_await std::move(offering);
        auto reply = tosk_test::whois_reply(true, {alice}, std::nullopt);
        auto vouching = tosk_test::answer_whois(st, reply);
        co_await std::move(vouching);
        while (!answered()) {
          auto writing = tosk_test::drain_written(st);
          const auto frames = co_await std::move(writing);
          for (auto& m : tosk_test::decode_frames(frames)) written.push_back(std::move(m));
          auto nap = rt::sleep_for(std::chrono::milliseconds(1));
          (void)co_await std::move(nap);
        }
      },
      std::chrono::seconds(15));
  const auto answers = only<client::SignalToNick>(written);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to, "alice");
  EXPECT_EQ(answers[0].signal.get_if<tosk_protocol::signal_kind::Answer>()->conn_id, 77u);
  EXPECT_EQ(t->nicks.get(alice), "alice");

  auto first_message = [&](const tosk_protocol::crypto::X25519Secret& from) {
    auto hs = tosk_p2p::crypto::noise::Handshake::initiator_ik(from, st->our_peer_key());
    auto m1 = hs->write_message({});
    return tosk_protocol::p2p::Packet{77, tosk_protocol::p2p::Handshake{0, std::move(*m1)}}.encode();
  };
  tosk_p2p::ReadBudget budget(64);
  t->transport->on_datagram(first_message(other_secret), loopback(4000), budget);
  EXPECT_TRUE(responders.empty()) << "a key the relay did not list";
  t->transport->on_datagram(first_message(alice_secret), loopback(4000), budget);
  EXPECT_EQ(responders, (std::vector<std::uint64_t>{77}));
}

TEST_F(TunnelManager, AnOfferFromANickTheRelayListsNoDeviceForIsNotAnswered) {
  start();
  tosk_test::LogCapture logs;
  std::vector<ClientMsg> written;
  go(
      [&](rt::Executor) -> rt::Task<void> {
        std::string from = "mallory";
        // Nothing to punch: no datagram leaves this machine.
        std::vector<std::string> cands{"not an address"};
        auto offering = t->on_offer(st, from, 77, cands, std::nullopt);
        co_await std::move(offering);
        auto reply = tosk_test::whois_reply(false, {}, std::nullopt);
        auto vouching = tosk_test::answer_whois(st, reply);
        co_await std::move(vouching);
        auto settled = until([&] { return logs.count("relay does not vouch") > 0; });
        co_await std::move(settled);
      },
      std::chrono::seconds(15));
  EXPECT_EQ(logs.count("p2p: offer from a nick the relay does not vouch for; not answered"), 1);
  const auto sent = sent_to_relay();
  EXPECT_TRUE(only<client::SignalToNick>(sent).empty());
  EXPECT_TRUE(only<client::SignalToDevice>(sent).empty());
  EXPECT_TRUE(t->first_punch(77)) << "nothing was punched for it";
}

TEST_F(TunnelManager, AnOfferFromAKnownNickIsAnsweredByNick) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  go([&](rt::Executor) -> rt::Task<void> {
    std::string from = "bob";
    std::vector<std::string> cands{"not an address"};
    co_await t->on_offer(st, from, 77, cands, bob);
  });
  const auto answers = only<client::SignalToNick>(sent_to_relay());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to, "bob");
  ASSERT_TRUE(answers[0].signal.is<tosk_protocol::signal_kind::Answer>());
  EXPECT_EQ(answers[0].signal.get_if<tosk_protocol::signal_kind::Answer>()->conn_id, 77u);
  EXPECT_EQ(t->nicks.get(bob), "bob");
}

// Alice's first handshake may beat our answer to her: the offer's conn id
// admits it before the answer is queued. The offer is held in the gathering
// (no STUN list yet) with nothing queued for the relay, and the id already
// admits her first message; an id nobody offered does not.
TEST_F(TunnelManager, TheOfferedConnIdAdmitsTheHandshakeBeforeTheAnswerIsQueued) {
  std::vector<std::uint64_t> responders;
  tosk_p2p::TransportOptions options;
  options.start_conn = [&](tosk_p2p::ConnStart s) { responders.push_back(s.conn_id); };
  start(false, std::move(options));
  const auto alice_secret = tosk_protocol::crypto::X25519Secret::generate();
  const PeerKey alice = alice_secret.public_key();
  add_contact("alice", alice);
  auto first_message = [&](std::uint64_t conn_id) {
    auto hs = tosk_p2p::crypto::noise::Handshake::initiator_ik(alice_secret, st->our_peer_key());
    auto m1 = hs->write_message({});
    return tosk_protocol::p2p::Packet{conn_id, tosk_protocol::p2p::Handshake{0, std::move(*m1)}}.encode();
  };
  tosk_p2p::ReadBudget budget(64);
  bool answered = false;
  auto offered = [&]() -> rt::Task<void> {
    std::string from = "alice";
    auto answering = t->on_offer(st, from, 77, {}, alice);
    co_await std::move(answering);
    answered = true;
  };
  boost::asio::co_spawn(io, offered(), boost::asio::detached);
  go([&](rt::Executor) -> rt::Task<void> {
    auto nap = rt::sleep_for(std::chrono::milliseconds(20));
    (void)co_await std::move(nap);
  });
  ASSERT_FALSE(answered) << "the offer waits for the STUN list";
  EXPECT_TRUE(sent_to_relay().empty());
  t->transport->on_datagram(first_message(78), loopback(4000), budget);
  EXPECT_TRUE(responders.empty());
  t->transport->on_datagram(first_message(77), loopback(4000), budget);
  EXPECT_EQ(responders, (std::vector<std::uint64_t>{77}));
  t->set_stun_servers({});
  go([&](rt::Executor) -> rt::Task<void> {
    auto done = until([&] { return answered; });
    co_await std::move(done);
  });
  const auto answers = only<client::SignalToNick>(sent_to_relay());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].signal.get_if<tosk_protocol::signal_kind::Answer>()->conn_id, 77u);
}

// A relay repeating one fault without end writes a handful of WARN lines,
// not one per repeat: the budget's, then one at 8, 16, ... 1024 repeats
// past it, each saying how many were left out since the one before.
TEST_F(TunnelManager, AnswersFromUnknownKeysAreWarnedOfAFewTimes) {
  start();
  tosk_test::LogCapture logs;
  go([&](rt::Executor) -> rt::Task<void> {
    for (std::uint64_t id = 1; id <= 2000; ++id) co_await t->on_answer(st, "stranger", id, {}, std::nullopt);
  });
  EXPECT_EQ(logs.count("[WARN] P2pAnswer from unknown peer key"), state::RepeatedFaults::lines_per_window + 8);
  EXPECT_EQ(logs.count("left_out=511"), 1u) << "between 512 and 1024 past the budget";
  EXPECT_EQ(logs.count("P2pAnswer from unknown peer key"), 2000u) << "the rest at the debug level";
}

TEST_F(TunnelManager, AnAnswerIsDroppedInFourCases) {
  start();
  tosk_test::LogCapture logs;
  const PeerKey bob = some_key(7);
  auto answer = [&](std::string from, std::uint64_t id, std::vector<std::string> cands, std::optional<PeerKey> key) {
    go([&](rt::Executor) -> rt::Task<void> { co_await t->on_answer(st, from, id, cands, key); });
  };
  answer("stranger", 1, {"198.51.100.9:4000"}, std::nullopt);
  EXPECT_EQ(logs.count("P2pAnswer from unknown peer key"), 1);
  answer("bob", 1, {"198.51.100.9:4000"}, bob);
  EXPECT_EQ(logs.count("P2pAnswer with no matching offer; ignoring"), 1);
  t->establishing.insert(bob, Establishing{5, tosk_mesh::host::now_ms(), {}, {}, "bob"});
  answer("bob", 4, {"198.51.100.9:4000"}, bob);
  EXPECT_EQ(logs.count("P2pAnswer with no matching offer; ignoring"), 2) << "another conn id";
  answer("bob", 5, {"junk", "127.0.0.1:9"}, bob);
  EXPECT_EQ(logs.count("P2pAnswer had no usable candidates"), 1);
  EXPECT_FALSE(t->transport->has_conn(bob));
  FarPeer far(io.get_executor());
  t->establishing.insert(far.key, Establishing{6, tosk_mesh::host::now_ms(), {}, {}, "far"});
  t->transport->connect_candidates(far.key, 6, {far.addr()});
  go([&](rt::Executor) -> rt::Task<void> {
    auto up = until([&] { return t->transport->has_session(far.key); });
    co_await std::move(up);
  });
  answer("far", 6, {"198.51.100.9:4000"}, far.key);
  EXPECT_EQ(logs.count("p2p: answer arrived but pre-dial already established; skipping"), 1);
}

// After the peer restarted, the address remembered for it is stale: a
// pre-dial there never completes, and the answer's addresses are dialled in
// its place. A pre-dial toward an address the answer names again is left to
// finish.
TEST_F(TunnelManager, AnAnswerReplacesAPreDialToAnAddressThePeerNoLongerNames) {
  AllowLoopback allowed;
  start();
  tosk_test::LogCapture logs;
  FarPeer bob(io.get_executor());
  const auto now = static_cast<std::int64_t>(tosk_mesh::host::now_ms());
  add_contact("bob", bob.key, {"127.0.0.1:9"}, now);
  EXPECT_EQ(send(bob.key, "bob", tosk_protocol::encode(direct_chat(1)), true), TunnelSend::Queued);
  const auto attempt = t->establishing.get(bob.key);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(t->transport->has_conn(bob.key)) << "the pre-dial to the remembered address";
  auto answer = [&](std::vector<std::string> cands) {
    go([&](rt::Executor) -> rt::Task<void> {
      std::string from = "bob";
      co_await t->on_answer(st, from, attempt->conn_id, cands, bob.key);
    });
  };
  answer({"127.0.0.1:9", bob.addr().to_string()});
  EXPECT_EQ(logs.count("letting it finish"), 1);
  EXPECT_FALSE(t->transport->has_session(bob.key));

  answer({bob.addr().to_string()});
  boost::asio::co_spawn(io, run_tunnel_events(st, std::move(*events_)), boost::asio::detached);
  go([&](rt::Executor) -> rt::Task<void> {
    auto arrived = until([&] { return !bob.seen->messages.empty(); });
    co_await std::move(arrived);
  });
  EXPECT_TRUE(t->transport->has_session(bob.key));
  EXPECT_EQ(bob.seen->messages, std::vector<peer::PeerMessage>{direct_chat(1)}) << "what waited went through";
}

TEST_F(TunnelManager, RememberedEndpointsRescueAnAnswerWithoutUsableCandidates) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob, {"127.0.0.1:9"});
  t->establishing.insert(bob, Establishing{5, tosk_mesh::host::now_ms(), {}, {}, "bob"});
  go([&](rt::Executor) -> rt::Task<void> {
    std::string from = "bob";
    std::vector<std::string> cands{"junk"};
    co_await t->on_answer(st, from, 5, cands, bob);
  });
  EXPECT_TRUE(t->transport->has_conn(bob));
  EXPECT_TRUE(t->establishing.contains(bob)) << "the attempt stays until tunnel-up or the sweeper";
}

TEST_F(TunnelManager, ARecentDirectEndpointIsDialledBeforeTheOffer) {
  start();
  const PeerKey bob = some_key(7);
  const auto now = static_cast<std::int64_t>(tosk_mesh::host::now_ms());
  add_contact("bob", bob, {"127.0.0.1:9"}, now - 7'000'000);
  EXPECT_EQ(send(bob, "bob", Bytes{1}, true), TunnelSend::Queued);
  EXPECT_TRUE(t->transport->has_conn(bob));
  const PeerKey carol = some_key(8);
  add_contact("carol", carol, {"127.0.0.1:9"}, now - 7'300'000);
  EXPECT_EQ(send(carol, "carol", Bytes{1}, true), TunnelSend::Queued);
  EXPECT_FALSE(t->transport->has_conn(carol));
}

// ---- event handlers --------------------------------------------------------------

TEST_F(TunnelManager, TunnelUpOfOurAttemptSendsTheQueueAndRecordsTheEndpoint) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  t->establishing.insert(bob, Establishing{5, tosk_mesh::host::now_ms(), {Bytes{1}}, {}, "bob"});
  go([&](rt::Executor) -> rt::Task<void> {
    auto addr = SockAddr::parse("198.51.100.7:4000");
    co_await handle_established(st, bob, addr);
  });
  EXPECT_FALSE(t->establishing.contains(bob));
  EXPECT_EQ(st->cached_endpoints("bob").front(), "198.51.100.7:4000");
  EXPECT_TRUE(st->last_direct_ok_ts("bob"));
  EXPECT_TRUE(only<client::SignalToNick>(sent_to_relay()).empty());
}

TEST_F(TunnelManager, TunnelUpThePeerDialledDoesNothing) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  go([&](rt::Executor) -> rt::Task<void> {
    auto addr = SockAddr::parse("198.51.100.7:4000");
    co_await handle_established(st, bob, addr);
  });
  EXPECT_TRUE(st->cached_endpoints("bob").empty());
}

TEST_F(TunnelManager, AClosedConnectionBesideALiveOneIsNotAnnounced) {
  start();
  tosk_test::PeerDevice bob{"bob"};
  add_contact("bob", bob.key());
  const auto ts = waiting_dm("bob", "hi", tosk_test::whois_reply(true, {bob.key()}, std::nullopt));
  tosk_test::Published seen(*st, io.get_executor());
  t->transport->connect_candidates(bob.key(), 5, {loopback(9)});
  go([&](rt::Executor) -> rt::Task<void> {
    co_await handle_closed(st, bob.key(), tosk_p2p::conn::CloseReason::DeadTimeout);
  });
  EXPECT_TRUE(seen.events().empty());
  EXPECT_EQ(stage_of("bob", ts), state::OutgoingStage::tunnel) << "nothing relayed for a live peer";
}

// Relaying off, what the closed tunnel did not get acknowledged may have
// arrived: it is neither dropped nor called undelivered, and waits, held with
// its file, for the next tunnel to the peer.
TEST_F(TunnelManager, TheLastConnectionClosingIsAnnouncedAndWaitingDmsAreHeldWhenRelayingIsOff) {
  start();
  tosk_test::PeerDevice bob{"bob"};
  add_contact("bob", bob.key());
  const auto ts = waiting_dm("bob", "hi", tosk_test::whois_reply(true, {bob.key()}, std::nullopt));
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  tosk_test::Published seen(*st, io.get_executor());
  std::vector<WireEvent> evs;
  go([&](rt::Executor) -> rt::Task<void> {
    co_await handle_closed(st, bob.key(), tosk_p2p::conn::CloseReason::DeadTimeout);
    auto held = until([&] { return keep_told(seen, evs) >= 2; });
    co_await std::move(held);
    co_await handle_closed(st, bob.key(), tosk_p2p::conn::CloseReason::DeadTimeout);
    auto closed = until([&] { return keep_told(seen, evs) >= 3; });
    co_await std::move(closed);
  });
  ASSERT_EQ(evs.size(), 3u) << "the second close holds nothing new and says nothing of it";
  const auto* notice = evs[0].get_if<WireEvent::System>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->value.code, "p2p_closed");
  EXPECT_EQ(notice->value.msg, "direct tunnel to bob closed (reason: dead_timeout)");
  const auto* held = evs[1].get_if<WireEvent::System>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->value.code, "dm_unacknowledged");
  EXPECT_EQ(held->value.msg,
            "direct tunnel to bob closed; 1 message(s) not acknowledged — may not have arrived; kept for the next "
            "tunnel to bob (DM relay is off)");
  EXPECT_EQ(evs[2].get_if<WireEvent::System>()->value.code, "p2p_closed");
  EXPECT_EQ(stage_of("bob", ts), state::OutgoingStage::held);
  EXPECT_EQ(st->outgoing_dms.on_their_way(), 1u) << "its file stays";
}

TEST_F(TunnelManager, TheLastConnectionClosingFailsItsSendingTransfersAndRelaysWaitingDms) {
  start();
  tosk_test::PeerDevice bob{"bob"};
  add_contact("bob", bob.key());
  (void)waiting_dm("bob", "hi", tosk_test::whois_reply(true, {bob.key()}, std::nullopt));
  using state::transfers::TransferEntry;
  state::transfers::TransferId to_bob{}, to_carol{};
  to_bob.fill(1);
  to_carol.fill(2);
  (void)st->transfers.insert(to_bob, TransferEntry{TransferEntry::Sending{{}, "bob", "/x/f.bin", {}, 10, 4, bob.key()}});
  (void)st->transfers.insert(to_carol, TransferEntry{TransferEntry::Sending{{}, "carol", "/x/g.bin", {}, 10, 4}});
  tosk_test::Published seen(*st, io.get_executor());
  std::vector<WireEvent> evs;
  go([&](rt::Executor) -> rt::Task<void> {
    // Sealed at its send already: the relay is not asked again.
    auto closing = handle_closed(st, bob.key(), tosk_p2p::conn::CloseReason::DeadTimeout);
    co_await std::move(closing);
    auto relayed = until([&] { return keep_told(seen, evs) >= 3; });
    co_await std::move(relayed);
  });
  ASSERT_EQ(evs.size(), 3u);
  ASSERT_TRUE(evs[0].get_if<WireEvent::System>());
  EXPECT_EQ(evs[0].get_if<WireEvent::System>()->value.msg, "direct tunnel to bob closed (reason: dead_timeout)");
  const auto* failed = evs[1].get_if<WireEvent::FileError>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->transfer_id, tosk_protocol::hex::encode(to_bob));
  EXPECT_EQ(failed->reason,
            "the direct tunnel to bob closed after 4 of 10 bytes of f.bin: not sent — send it again once a direct "
            "tunnel to bob is up");
  const auto* relayed = evs[2].get_if<WireEvent::System>();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->value.code, "dm_relayed");
  EXPECT_EQ(relayed->value.msg,
            "direct tunnel to bob closed; 1 message(s) sent over the relay instead (sealed end-to-end), once: it is not "
            "sent again if lost (bob's device has not acknowledged a message of yours through the relay yet, or it "
            "could not be kept on disk)");
  EXPECT_FALSE(st->transfers.contains(to_bob));
  EXPECT_TRUE(st->transfers.contains(to_carol)) << "another peer's transfer goes on";
  const auto sent = only<client::RelayDmToDevice>(sent_to_relay());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].device_key, bob.key());
}

// ---- inbound ---------------------------------------------------------------------

TEST(InboundEffects, ADirectChatTouchesThePeerBeforeTheReducerAndALobbyChatDoesNot) {
  react::snapshot::ClientSnapshot snap;
  snap.nick = "alice";
  const PeerKey bob = some_key(7);
  state::RepeatedFaults faults;
  peer::PeerMessage dm(peer::msg::Chat{peer::WireRoom(peer::wire_room::Dm{}), "hi", 1, 1});
  const auto fx1 = inbound_effects(10, snap, "bob", bob, dm, faults);
  ASSERT_GE(fx1.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<fx::NotePeerSeen>(fx1[0]));
  EXPECT_TRUE(std::holds_alternative<fx::TouchPeer>(fx1[1]));
  EXPECT_EQ(std::get<fx::TouchPeer>(fx1[1]).nick, "bob");
  peer::PeerMessage lobby(peer::msg::Chat{peer::WireRoom(peer::wire_room::Lobby{3}), "hi", 1, 1});
  const auto fx2 = inbound_effects(10, snap, "bob", bob, lobby, faults);
  ASSERT_GE(fx2.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<fx::NotePeerSeen>(fx2[0]));
  EXPECT_TRUE(std::none_of(fx2.begin(), fx2.end(), [](const auto& e) { return std::holds_alternative<fx::TouchPeer>(e); }));
  const auto fx3 = inbound_effects(10, snap, "bob", std::nullopt, dm, faults);
  EXPECT_TRUE(std::none_of(fx3.begin(), fx3.end(), [](const auto& e) {
    return std::holds_alternative<fx::TouchPeer>(e) || std::holds_alternative<fx::NotePeerSeen>(e);
  }));
}

TEST_F(TunnelManager, AHintCountsOnlyAboutTheSendersOwnNickAndRoutableEndpoints) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  add_contact("carol", some_key(8));
  auto hint = [&](const std::string& about, std::vector<std::string> eps) {
    peer::PeerMessage m(peer::msg::PeerHint{tosk_protocol::crypto::blake3(tosk_protocol::as_bytes(about)), eps});
    go([&](rt::Executor) -> rt::Task<void> {
      std::string from = "bob";
      co_await react_inbound(st, from, bob, m);
    });
  };
  ::unsetenv("TOSK_ALLOW_LOOPBACK");
  hint("bob", {"198.51.100.1:1"});
  hint("bob", {"198.51.100.1:1"});
  EXPECT_EQ(st->cached_endpoints("bob"), (std::vector<std::string>{"198.51.100.1:1"}));
  hint("bob", {"198.51.100.2:1", "198.51.100.3:1", "198.51.100.4:1", "198.51.100.5:1", "127.0.0.1:1"});
  const auto kept = st->cached_endpoints("bob");
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "198.51.100.5:1"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "127.0.0.1:1"), 0);
  hint("carol", {"198.51.100.9:1"});
  EXPECT_TRUE(st->cached_endpoints("carol").empty());
}

TEST_F(TunnelManager, FileKindsNeverReachTheReducer) {
  start();
  const PeerKey bob = some_key(7);
  peer::PeerMessage offer(peer::msg::FileCancel{tosk_protocol::ByteArray<16>{}});
  go([&](rt::Executor) -> rt::Task<void> {
    std::string from = "bob";
    co_await react_inbound(st, from, bob, offer);
  });
  EXPECT_FALSE(st->last_seen.contains(bob)) << "file traffic alone does not mark the peer seen";
}

// ---- sweeper and fallback --------------------------------------------------------

TEST_F(TunnelManager, AnAttemptIsSweptAtTwentySeconds) {
  start();
  t->establishing.insert(some_key(1), Establishing{1, 100'000, {}, {}, "young"});
  t->establishing.insert(some_key(2), Establishing{2, 100'000 - 1, {}, {}, "old"});
  const auto stuck = stuck_attempts(*t, 100'000 + 19'999);
  EXPECT_EQ(stuck, (std::vector<PeerKey>{some_key(2)})) << "19 999 ms kept, 20 000 ms swept";
  EXPECT_TRUE(stuck_attempts(*t, 100'000 + 19'998).empty());
  EXPECT_TRUE(stuck_attempts(*t, 50'000).empty()) << "an age below zero counts as 0";
}

TEST_F(TunnelManager, TheSweeperReportsTheUnreachablePeerWithWhatWasTried) {
  start();
  const PeerKey bob = some_key(7);
  t->nicks.insert(bob, "bob");
  t->establishing.insert(bob, Establishing{1, 1'000, {}, {"192.0.2.2:4000", "203.0.113.10:4000"}, "bob"});
  t->establishing.insert(some_key(8), Establishing{2, 1'000, {}, {}, "gone"});
  (void)t->establishing.erase(some_key(8));  // came up before the sweep
  tosk_test::Published seen(*st, io.get_executor());
  go([&](rt::Executor) -> rt::Task<void> { sweep_stuck_handshakes(st, 30'000); co_return; });
  const auto evs = seen.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].get_if<WireEvent::System>()->value.msg,
            "couldn't reach bob directly; tried: 192.0.2.2:4000, 203.0.113.10:4000");
  EXPECT_FALSE(t->establishing.contains(bob));
}

TEST_F(TunnelManager, TheSweepersRemarkForASymmetricNat) {
  start();
  const PeerKey bob = some_key(7);
  t->nat.set(NatClass::symmetric);
  t->establishing.insert(bob, Establishing{1, 1'000, {}, {}, "bob"});
  tosk_test::Published seen(*st, io.get_executor());
  go([&](rt::Executor) -> rt::Task<void> { sweep_stuck_handshakes(st, 30'000); co_return; });
  const auto evs = seen.events();
  ASSERT_EQ(evs.size(), 1u);
  const std::string remark = t->transport->ipv6_reachable()
                                 ? " (symmetric NAT; IPv6 available locally but peer may lack it)"
                                 : " (symmetric NAT/CGNAT with no IPv6 — direct P2P requires either a cone/open "
                                   "peer or both sides having IPv6)";
  EXPECT_EQ(evs[0].get_if<WireEvent::System>()->value.msg,
            std::string("couldn't reach 07070707… directly") + remark + "; tried: ")
      << "without a nicks entry the short fingerprint stands in";
}

// One peer's relaying holds up nothing: the sweep gives up on both stuck
// attempts at once, while the relay still has to answer for either nick's
// messages, and each report comes when its own relaying is done.
TEST_F(TunnelManager, TheSweeperGivesUpEveryStuckAttemptWithoutWaitingForTheRelay) {
  start();
  tosk_test::LogCapture logs;
  const std::map<std::string, PeerKey> keys{{"bob", some_key(1)}, {"carol", some_key(2)}};
  // The relay lists only dave's device for them, which speaks for nobody
  // else: nothing can be sealed, at the send or later.
  add_contact("dave", some_key(3));
  const auto only_dave = tosk_test::whois_reply(true, {some_key(3)}, std::nullopt);
  for (const auto& [nick, key] : keys) {
    add_contact(nick, key);
    for (const char* text : {"a", "b"}) (void)waiting_dm(nick, text, only_dave);
  }
  tosk_test::Published seen(*st, io.get_executor());
  std::vector<WireEvent> evs;
  go([&](rt::Executor) -> rt::Task<void> {
    sweep_stuck_handshakes(st, tosk_mesh::host::now_ms() + 30'000);
    TOSK_CO_ASSERT(t->establishing.size() == 0u);
    TOSK_CO_ASSERT(keep_told(seen, evs) == 0u);
    for (const auto& [nick, key] : keys) TOSK_CO_ASSERT(st->direct_unreachable.remembered(key));
    // Every message's look-up is out at once; the relay names no device.
    auto asked = until([&] { return st->pending_ops.size() >= 4; });
    co_await std::move(asked);
    for (int i = 0; i < 4; ++i) {
      auto answering = tosk_test::answer_whois(st, only_dave);
      co_await std::move(answering);
    }
    auto reported = until([&] { return keep_told(seen, evs) >= 2; });
    co_await std::move(reported);
  }, std::chrono::seconds(15));
  std::vector<std::string> msgs;
  for (const auto& e : evs) msgs.push_back(e.get_if<WireEvent::System>()->value.msg);
  std::sort(msgs.begin(), msgs.end());
  ASSERT_EQ(msgs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(msgs[i].starts_with(fmt::format("couldn't reach {} directly; 2 message(s) not sent yet, kept: nothing "
                                                "could be sealed for the relay; tried: ",
                                                i == 0 ? "bob" : "carol")))
        << msgs[i];
  }
  EXPECT_EQ(logs.count("nothing could be sealed for the relay"), 4) << "one warning per message";
  EXPECT_EQ(at_stage("bob", state::OutgoingStage::held), 2u) << "kept, held";
}

TEST(RelayPart, TheSweepersTextForEachOutcome) {
  struct Case {
    std::optional<state::EndReport> r;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, ""},
           {state::EndReport{.held = 2},
            "; 2 message(s) not acknowledged, kept for the next tunnel (relay fallback is off)"},
           {state::EndReport{.unsealed = 1}, "; 1 message(s) not sent yet, kept: nothing could be sealed for the relay"},
           {state::EndReport{.count = 3}, "; 3 message(s) went over the relay instead, sealed end-to-end"},
           {state::EndReport{.count = 1, .unsealed = 1},
            "; 1 message(s) went over the relay instead, sealed end-to-end; 1 message(s) not sent yet, kept: "
            "nothing could be sealed for the relay"},
           {state::EndReport{.count = 2, .once = 2},
            "; 2 message(s) went over the relay instead, sealed end-to-end, once: they are not sent again if lost "
            "(bob's device has not acknowledged a message of yours through the relay yet, or it could not be kept on "
            "disk)"},
           {state::EndReport{.count = 3, .once = 1},
            "; 3 message(s) went over the relay instead, sealed end-to-end; 1 of them, once: those are not sent again "
            "if lost (bob's device has not acknowledged a message of yours through the relay yet, or it could not be "
            "kept on disk)"},
       }) {
    EXPECT_EQ(outgoing::relay_part("bob", c.r), c.text);
  }
}

// Relaying turned off while messages wait on a tunnel: its end holds them,
// and says so once; a nick with nothing waiting asks the relay nothing.
TEST_F(TunnelManager, RelayFallbackOffHoldsAndNothingWaitingAsksNothing) {
  start();
  add_contact("bob", some_key(7));
  const auto a = waiting_dm("bob", "a", tosk_test::whois_reply(true, {some_key(7)}, std::nullopt));
  const auto b = waiting_dm("bob", "b", tosk_test::whois_reply(true, {some_key(7)}, std::nullopt));
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  (void)sent_to_relay();
  std::vector<std::optional<state::EndReport>> reports;
  const auto note = [&](state::DaemonState&, const std::optional<state::EndReport>& r) { reports.push_back(r); };
  go([&](rt::Executor) -> rt::Task<void> {
    outgoing::tunnel_ended(st, "bob", note);
    auto first = until([&] { return reports.size() == 1; });
    co_await std::move(first);
    outgoing::tunnel_ended(st, "bob", note);
    outgoing::tunnel_ended(st, "carol", note);
  });
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(reports[0]->count, 0u);
  EXPECT_EQ(reports[0]->held, 2u);
  EXPECT_EQ(stage_of("bob", a), state::OutgoingStage::held);
  EXPECT_EQ(stage_of("bob", b), state::OutgoingStage::held);
  EXPECT_FALSE(reports[1]) << "held already";
  EXPECT_FALSE(reports[2]);
  EXPECT_TRUE(sent_to_relay().empty()) << "no whois, no copy";
}

// Each message waiting on a closed tunnel goes through the relay, sealed at
// its send for every device the relay listed, in the order they were sent;
// one the peer acknowledged over the tunnel first does not.
TEST_F(TunnelManager, EachWaitingMessageIsSealedForEveryDeviceTheRelayLists) {
  start();
  tosk_test::PeerDevice d1{"bob"}, d2{"bob"};
  add_contact("bob", d1.key());
  struct Case {
    bool second_acked;  // bob acknowledged the second over the tunnel first
    std::vector<std::string> relayed;
  };
  for (const auto& c : std::vector<Case>{{false, {"m1", "m2", "m3"}}, {true, {"m1", "m3"}}}) {
    const std::string label = c.second_acked ? "the second acknowledged" : "none acknowledged";
    std::vector<tosk_protocol::TimestampMs> sent;
    for (const char* text : {"m1", "m2", "m3"}) {
      sent.push_back(waiting_dm("bob", text, tosk_test::whois_reply(true, {d1.key(), d2.key()}, std::nullopt)));
    }
    (void)sent_to_relay();
    auto taken = std::make_shared<std::vector<ClientMsg>>();
    go([&](rt::Executor ex) -> rt::Task<void> {
      if (c.second_acked) {
        std::string from = "bob";
        peer::PeerMessage ack(peer::msg::Ack{sent[1]});
        auto reacting = react_inbound(st, from, d1.key(), ack);
        co_await std::move(reacting);
      }
      // The relay takes every sealed copy, in the order they were written.
      auto takes = [](std::shared_ptr<state::DaemonState> st, std::shared_ptr<std::vector<ClientMsg>> taken,
                      std::size_t want) -> rt::Task<void> {
        while (taken->size() < want) {
          for (const auto& f : co_await tosk_test::drain_written(st)) {
            auto payload = tosk_protocol::compress::unframe(f);
            auto env = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
            if (!env || !env->op || !env->msg.is<client::RelayDmToDevice>()) continue;
            taken->push_back(env->msg);
            co_await st->op_succeeded(*env->op);
          }
          if (!co_await rt::sleep_for(std::chrono::milliseconds(1))) co_return;
        }
      };
      boost::asio::co_spawn(ex, takes(st, taken, 2 * c.relayed.size()), boost::asio::detached);
      co_await handle_closed(st, d1.key(), tosk_p2p::conn::CloseReason::DeadTimeout);
      auto all = until([&] { return taken->size() >= 2 * c.relayed.size() && st->outgoing.size() == 0; });
      co_await std::move(all);
    });
    const auto got = only<client::RelayDmToDevice>(*taken);
    ASSERT_EQ(got.size(), 2 * c.relayed.size()) << label;
    std::vector<std::string> texts, want;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto& dev = i % 2 == 0 ? d1 : d2;
      EXPECT_EQ(got[i].device_key, dev.key()) << label;
      auto opened = dev.open(st->nick().value_or(""), got[i].sealed);
      ASSERT_TRUE(opened) << label;
      texts.emplace_back(opened->body.begin(), opened->body.end());
      want.push_back(c.relayed[i / 2]);
    }
    EXPECT_EQ(texts, want) << label;
    EXPECT_EQ(st->outgoing.size(), 0u) << label << ": taken, and neither device answers relayed messages";
    st->direct_unreachable.forget(d1.key());
  }
}

// A relay that does not answer the look-up when a message that went over a
// live tunnel must go through it after all: the contact's own key is sealed
// for.
TEST_F(TunnelManager, ASilentRelayLeavesTheKnownKey) {
  start();
  tosk_test::FarPeer bob{io.get_executor()};
  add_contact("bob", bob.key);
  t->transport->connect_candidates(bob.key, 5, {bob.addr()});
  go([&](rt::Executor) -> rt::Task<void> { co_await until([&] { return t->transport->has_session(bob.key); }); });
  const auto ts = st->next_send_ts();
  std::optional<outgoing::Answer> out;
  go(
      [&](rt::Executor) -> rt::Task<void> {
        auto sending = outgoing::send(st, "bob", "hi", ts, std::chrono::steady_clock::now());
        out = co_await std::move(sending);
        // Not acknowledged: through the relay after the limit, whose look-up
        // times out.
        auto relayed = until([&] { return !only<client::RelayDmToDevice>(sent_to_relay()).empty(); });
        co_await std::move(relayed);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(out && *out);
  const auto copies = only<client::RelayDmToDevice>(sent_to_relay());
  EXPECT_TRUE(copies.empty()) << "written already";
  EXPECT_EQ(stage_of("bob", ts), state::OutgoingStage::relay);
}

// An answer that names no address (the peer has no UDP) ends the attempt at
// once: its message goes through the relay now, not after the sweeper's
// twenty seconds, and the peer is remembered.
TEST_F(TunnelManager, AnAnswerNamingNoAddressEndsTheAttemptAtOnce) {
  start();
  tosk_test::PeerDevice bob{"bob"};
  add_contact("bob", bob.key());
  (void)waiting_dm("bob", "hi", tosk_test::whois_reply(true, {bob.key()}, std::nullopt));
  const auto attempt = t->establishing.get(bob.key());
  ASSERT_TRUE(attempt);
  const std::uint64_t conn = attempt->conn_id;
  const std::string tried = fmt::format("{}", fmt::join(attempt->candidates, ", "));
  (void)sent_to_relay();
  tosk_test::Published seen(*st, io.get_executor());
  std::vector<WireEvent> evs;
  go([&](rt::Executor) -> rt::Task<void> {
    std::string from = "bob";
    auto stale = t->on_answer(st, from, conn + 1, {}, bob.key());
    co_await std::move(stale);
    TOSK_CO_ASSERT(t->establishing.contains(bob.key()));
    auto none = t->on_answer(st, from, conn, {"not an address", "0.0.0.0:0"}, bob.key());
    co_await std::move(none);
    TOSK_CO_ASSERT(!t->establishing.contains(bob.key()));
    auto reported = until([&] { return keep_told(seen, evs) > 0; });
    co_await std::move(reported);
  });
  EXPECT_TRUE(st->direct_unreachable.remembered(bob.key()));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].get_if<WireEvent::System>()->value.msg,
            "couldn't reach bob directly; 1 message(s) went over the relay instead, sealed end-to-end, once: it is "
            "not sent again if lost (bob's device has not acknowledged a message of yours through the relay yet, or it "
            "could not be kept on disk); tried: " +
                tried);
  EXPECT_EQ(only<client::RelayDmToDevice>(sent_to_relay()).size(), 1u);
  EXPECT_EQ(at_stage("bob", state::OutgoingStage::tunnel), 0u);
}

// A daemon without tunnels answers a known peer's offer at once, with no
// address: the offerer need not wait out its attempt. A stranger's offer,
// and an answer, get nothing.
TEST_F(TunnelManager, WithoutTunnelsAKnownPeersOfferIsAnsweredWithNoAddress) {
  make_state();
  add_contact("bob", some_key(7));
  go([&](rt::Executor) -> rt::Task<void> {
    std::string from = "bob", stranger = "mallory";
    auto offer = on_signal(st, from, tosk_protocol::Signal(tosk_protocol::signal_kind::Offer{42, {"192.0.2.2:4000"}}));
    co_await std::move(offer);
    auto answer = on_signal(st, from, tosk_protocol::Signal(tosk_protocol::signal_kind::Answer{43, {}}));
    co_await std::move(answer);
    auto unknown = on_signal(st, stranger, tosk_protocol::Signal(tosk_protocol::signal_kind::Offer{44, {}}));
    co_await std::move(unknown);
  });
  const auto sent = only<client::SignalToNick>(sent_to_relay());
  ASSERT_EQ(sent.size(), 1u) << "neither an answer nor a stranger is answered";
  EXPECT_EQ(sent[0].to, "bob");
  const auto* a = sent[0].signal.get_if<tosk_protocol::signal_kind::Answer>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->conn_id, 42u);
  EXPECT_TRUE(a->candidates.empty());
}

// The close of our attempt's dial after its answer ends the attempt; a
// pre-dial's close before the answer, or another conn id's, does not.
TEST_F(TunnelManager, ADialThatGaveUpEndsItsAttemptAndAPreDialDoesNot) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  struct Case {
    bool dialled;
    std::uint64_t closed_conn;
    bool ended;
  };
  for (const auto& c : std::vector<Case>{{true, 5, true}, {false, 5, false}, {true, 6, false}}) {
    const std::string label = fmt::format("dialled {} closed {}", c.dialled, c.closed_conn);
    st->direct_unreachable.forget(bob);
    Establishing e{5, tosk_mesh::host::now_ms(), {}, {}, "bob"};
    e.dialled = c.dialled;
    t->establishing.insert(bob, e);
    go([&](rt::Executor) -> rt::Task<void> {
      co_await handle_closed(st, bob, tosk_p2p::conn::CloseReason::HandshakeError, c.closed_conn);
    });
    EXPECT_EQ(t->establishing.contains(bob), !c.ended) << label;
    EXPECT_EQ(st->direct_unreachable.remembered(bob), c.ended) << label;
    (void)t->establishing.erase(bob);
  }
}

// A peer remembered as unreachable gets its messages by relay at once, and
// one quiet attempt per retry period, never one per message.
TEST_F(TunnelManager, ARememberedPeerGoesRelayFirstWithOneBackgroundRetry) {
  start();
  const PeerKey bob = some_key(7);
  add_contact("bob", bob);
  st->direct_unreachable.mark(bob, std::chrono::steady_clock::now() - state::DirectUnreachable::retry_every);
  EXPECT_TRUE(outgoing::relay_first(*st, "bob"));
  EXPECT_FALSE(t->nicks.get(bob)) << "no tunnel send yet";
  std::vector<tosk_protocol::TimestampMs> sent;
  go([&](rt::Executor ex) -> rt::Task<void> {
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(ex, tosk_test::answer_whois(st, tosk_test::whois_reply(true, {bob}, std::nullopt)),
                            boost::asio::detached);
      const auto ts = st->next_send_ts();
      auto sending = outgoing::send(st, "bob", "hi", ts, std::chrono::steady_clock::now(), std::chrono::milliseconds(50));
      (void)co_await std::move(sending);
      sent.push_back(ts);
    }
    // The retry went to the tunnels, as a send that queues nothing.
    auto tried = until([&] { return t->nicks.get(bob).has_value(); });
    co_await std::move(tried);
  });
  EXPECT_FALSE(st->direct_unreachable.claim_retry(bob)) << "the first send claimed the period's one retry";
  for (const auto ts : sent) EXPECT_NE(stage_of("bob", ts), state::OutgoingStage::tunnel) << "nothing waits on a tunnel";
  EXPECT_EQ(only<client::RelayDmToDevice>(sent_to_relay()).size(), 2u) << "both went by relay at once";
  st->update_cfg([](tosk_config::Config& c) { c.dm_relay = false; });
  EXPECT_FALSE(outgoing::relay_first(*st, "bob")) << "without relaying only a tunnel can carry it";
}

// A message that cannot be sealed for the relay (no device listed, or a grant
// that fails its check) is kept when its tunnel fails, on disk and held for
// the next tunnel, and the user is told it is not sent yet.
TEST_F(TunnelManager, AClosedTunnelsMessageThatCannotBeSealedIsKept) {
  start();
  tosk_test::PeerDevice bob{"bob"};
  add_contact("bob", bob.key());
  add_contact("carol", some_key(9));
  add_contact("dave", some_key(3));
  const auto forged = forged_grant(bob);
  struct Case {
    std::string label;
    std::string nick;
    // A dial in its handshake when the message is sent: it goes into it,
    // unsealed, and the tunnel's deadline ends it; else it waits behind an
    // attempt, whose tunnel closes.
    bool handshake;
    state::types::WhoisOpReply reply;
    std::string what;
    std::string why;
  };
  const std::vector<Case> cases{
      {"grant rejected", "bob", true, tosk_test::whois_reply(true, {bob.key()}, forged),
       "no direct tunnel to bob carried a message within 4 s",
       "the relay offered a prekey bundle that is not signed by their device's key"},
      // The relay lists only dave's device for carol, which speaks for nobody
      // else: nothing can be sealed, at the send or when her tunnel closes.
      {"no device", "carol", false, tosk_test::whois_reply(true, {some_key(3)}, std::nullopt),
       "direct tunnel to carol closed", "no device of theirs could be sealed for"},
  };
  for (const auto& c : cases) {
    const PeerKey key = *st->peer_key_for_nick(c.nick);
    std::optional<tosk_protocol::TimestampMs> ts;
    if (c.handshake) {
      t->transport->connect_candidates(key, 5, {loopback(9)});
      ts = st->next_send_ts();
      go([&](rt::Executor) -> rt::Task<void> {
        auto sending = outgoing::send(st, c.nick, "hi", *ts, std::chrono::steady_clock::now());
        (void)co_await std::move(sending);
      });
    } else {
      ts = waiting_dm(c.nick, "hi", c.reply);
    }
    tosk_test::Published seen(*st, io.get_executor());
    std::vector<WireEvent> evs;
    go([&](rt::Executor ex) -> rt::Task<void> {
      auto answer = tosk_test::answer_whois(st, c.reply);
      boost::asio::co_spawn(ex, std::move(answer), boost::asio::detached);
      if (!c.handshake) co_await handle_closed(st, key, tosk_p2p::conn::CloseReason::DeadTimeout);
      auto reported = until([&] {
        (void)keep_told(seen, evs);
        const auto codes = tosk_test::Published::notice_codes(evs);
        return std::find(codes.begin(), codes.end(), "dm_not_sent") != codes.end();
      });
      co_await std::move(reported);
    }, std::chrono::seconds(15));
    ASSERT_FALSE(evs.empty()) << c.label;
    EXPECT_EQ(evs.back().get_if<WireEvent::System>()->value.msg,
              fmt::format("{}; 1 message(s) not sent yet: {}; kept for the next tunnel to {} or the next start",
                          c.what, c.why, c.nick))
        << c.label;
    EXPECT_EQ(stage_of(c.nick, *ts), state::OutgoingStage::held) << c.label;
    EXPECT_EQ(st->outgoing_dms.load().size(), 1u) << c.label << ": its file stays";
    EXPECT_TRUE(only<client::RelayDmToDevice>(sent_to_relay()).empty()) << c.label;
    std::filesystem::remove_all(st->outgoing_dms.dir());
  }
}

// A message a stop left on disk that cannot go now stays for the next
// tunnel to its peer and the next start, with a notice that it is not sent
// yet: one whose relay grant fails its check, and, relaying off, one no
// tunnel can take (this daemon runs none).
TEST_F(TunnelManager, ALeftBehindDmThatCannotGoNowIsKept) {
  tosk_test::PeerDevice bob{"bob"};
  for (const bool relaying : {true, false}) {
    const std::string label = relaying ? "grant rejected" : "relaying off, no tunnel";
    if (relaying) {
      start();
    } else {
      make_state();
    }
    add_contact("bob", bob.key());
    st->update_cfg([&](tosk_config::Config& c) { c.dm_relay = relaying; });
    ASSERT_TRUE(st->outgoing_dms.put("bob", "left by a stop", 1234));
    tosk_test::Published seen(*st, io.get_executor());
    go([&](rt::Executor ex) -> rt::Task<void> {
      co_await st->on_relay_state_change(state::RelayLinkState::Connected);
      if (relaying) {
        auto answer = tosk_test::answer_whois(st, tosk_test::whois_reply(true, {bob.key()}, forged_grant(bob)));
        boost::asio::co_spawn(ex, std::move(answer), boost::asio::detached);
      }
      auto resending = outgoing::resend_left_behind(st);
      (void)co_await std::move(resending);
    }, std::chrono::seconds(15));
    EXPECT_EQ(st->outgoing_dms.load().size(), 1u) << label << ": its file stays";
    EXPECT_EQ(stage_of("bob", 1234), state::OutgoingStage::held) << label << ": held for the next tunnel";
    const auto evs = told(seen);
    ASSERT_EQ(evs.size(), 1u) << label;
    const auto& n = evs[0].get_if<WireEvent::System>()->value;
    EXPECT_EQ(n.code, "dm_not_sent") << label;
    EXPECT_NE(n.msg.find("is not sent yet"), std::string::npos) << n.msg;
    EXPECT_NE(n.msg.find("kept for the next tunnel to bob"), std::string::npos) << n.msg;
    // The next case's state shares the home, so its outgoing folder too.
    st->shutdown.trigger();
    std::filesystem::remove_all(st->outgoing_dms.dir());
  }
}

// ---- the event loop against live connections -----------------------------------

// A STUN server on 127.0.0.1 answering every binding request with `mapped`.
struct StunAnswerer {
  StunAnswerer(boost::asio::io_context& io, SockAddr mapped)
      : sock(std::make_shared<boost::asio::ip::udp::socket>(
            io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0))) {
    boost::asio::co_spawn(io, answer(sock, mapped), boost::asio::detached);
  }

  static rt::Task<void> answer(std::shared_ptr<boost::asio::ip::udp::socket> sock, SockAddr mapped) {
    std::array<std::uint8_t, 1500> buf{};
    boost::asio::ip::udp::endpoint from;
    tosk_protocol::stun::Ipv4Endpoint ep;
    std::copy_n(mapped.ip.bytes.begin(), 4, ep.addr.begin());
    ep.port = mapped.port;
    for (;;) {
      auto receiving = sock->async_receive_from(boost::asio::buffer(buf), from, rt::use_tuple);
      auto [ec, n] = co_await std::move(receiving);
      if (ec) co_return;
      if (n != tosk_protocol::stun::header_bytes) continue;
      tosk_protocol::stun::TxId id;
      std::copy_n(buf.begin() + 8, id.size(), id.begin());
      const Bytes reply = tosk_protocol::testing::binding_response(id, ep);
      auto sending = sock->async_send_to(boost::asio::buffer(reply), from, rt::use_tuple);
      (void)co_await std::move(sending);
    }
  }

  SockAddr addr() const { return loopback(sock->local_endpoint().port()); }

  std::shared_ptr<boost::asio::ip::udp::socket> sock;
};

// A connection's datagrams outrun the event loop, which answers each one
// into that same connection. Were the loop to wait for room in the queue of
// the connection it reads from while that connection waits for room in the
// event queue, both would stop for good, and with them every other tunnel.
// Datagrams and payloads have separate lists and neither side waits on the
// other, so all of it is answered.
TEST_F(TunnelManager, AFloodOnOneTunnelStallsNeitherOtherTunnelsNorStun) {
  constexpr std::uint64_t flood = 600;  // more than the event queue and a connection's datagram list hold together
  tosk_p2p::TransportOptions options;
  options.timings = patient_timings();
  start(true, std::move(options));
  FarPeer alice(io.get_executor()), carol(io.get_executor());
  add_contact("alice", alice.key);
  add_contact("carol", carol.key);
  const SockAddr mapped = *SockAddr::parse("203.0.113.10:4000");
  StunAnswerer stun(io, mapped);
  t->transport->connect_candidates(alice.key, 1, {alice.addr()});
  t->transport->connect_candidates(carol.key, 2, {carol.addr()});
  const PeerKey bob = st->our_peer_key();
  std::optional<std::vector<SockAddr>> reflexive;
  go(
      [&](rt::Executor ex) -> rt::Task<void> {
        auto both_up = until([&] { return alice.seen->up && carol.seen->up; });
        co_await std::move(both_up);
        for (std::uint64_t i = 1; i <= flood; ++i) {
          // Alice's own connection takes them as fast as it can.
          auto queued = until([&] { return alice.send(bob, direct_chat(i)); });
          co_await std::move(queued);
        }
        // The event loop is busy elsewhere meanwhile (a relay fallback waiting
        // on a silent relay, say): the flood fills the event queue and the
        // connection's list of datagrams before the loop takes the first one.
        auto busy = rt::sleep_for(std::chrono::milliseconds(300));
        (void)co_await std::move(busy);
        boost::asio::co_spawn(ex, run_tunnel_events(st, std::move(*events_)), boost::asio::detached);
        // Once the answers have begun, carol and a STUN probe get their turn;
        // the probe gives up after five unanswered tries.
        auto answering = until([&] { return !alice.seen->acks().empty(); });
        co_await std::move(answering);
        EXPECT_TRUE(carol.send(bob, direct_chat(flood + 1)));
        auto probing = t->transport->reflexive_addrs({stun.addr()});
        reflexive = co_await std::move(probing);
        auto carol_answered = until([&] { return !carol.seen->acks().empty(); });
        co_await std::move(carol_answered);
        auto all_answered = until([&] { return alice.seen->acks().size() >= flood; });
        co_await std::move(all_answered);
      },
      std::chrono::seconds(120));
  EXPECT_EQ(reflexive, (std::vector<SockAddr>{mapped}));
  EXPECT_EQ(carol.seen->acks(), (std::vector<std::uint64_t>{flood + 1}));
  std::vector<std::uint64_t> want(flood);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(alice.seen->acks(), want) << "every message answered once, in order";
}

// Tunnel-up of our own attempt: what waited goes first, in order, then a
// resume offer for each file the peer was sending us; no endpoint hint.
TEST_F(TunnelManager, TunnelUpSendsWhatWaitedThenResumeAcceptsAndNoHint) {
  start();
  FarPeer alice(io.get_executor());
  add_contact("alice", alice.key);
  using state::transfers::TransferEntry;
  state::transfers::TransferId from_alice{}, from_carol{};
  from_alice.fill(1);
  from_carol.fill(2);
  (void)st->transfers.insert(from_alice,
                             TransferEntry{TransferEntry::Receiving{"alice", "f", "/p", "/m", "/d/f", 9, alice.key, 4}});
  (void)st->transfers.insert(from_carol,
                             TransferEntry{TransferEntry::Receiving{"carol", "g", "/q", "/n", "/d/g", 9, {}, 5}});
  t->establishing.insert(alice.key, Establishing{5, tosk_mesh::host::now_ms(),
                                                 {tosk_protocol::encode(direct_chat(1)),
                                                  tosk_protocol::encode(direct_chat(2))},
                                                 {},
                                                 "alice"});
  boost::asio::co_spawn(io, run_tunnel_events(st, std::move(*events_)), boost::asio::detached);
  t->transport->connect_candidates(alice.key, 5, {alice.addr()});
  go([&](rt::Executor) -> rt::Task<void> {
    auto arrived = until([&] { return alice.seen->messages.size() >= 3; });
    co_await std::move(arrived);
    // Room for anything sent after them to arrive too.
    auto nap = rt::sleep_for(std::chrono::milliseconds(200));
    (void)co_await std::move(nap);
  });
  EXPECT_EQ(alice.seen->messages,
            (std::vector<peer::PeerMessage>{direct_chat(1), direct_chat(2),
                                            peer::PeerMessage(peer::msg::FileAccept{from_alice, 4})}));
  EXPECT_FALSE(t->establishing.contains(alice.key));
  EXPECT_EQ(st->cached_endpoints("alice"), (std::vector<std::string>{alice.addr().to_string()}));
  EXPECT_TRUE(st->last_seen.contains(alice.key));
}

TEST(Verdict, ConeWithoutIpv6) {
  EXPECT_EQ(diag_verdict(NatClass::cone, false),
            "No usable IPv6; relying on IPv4 hole punching. IPv4 NAT is endpoint-independent (cone) — "
            "hole-punchable.");
}

}  // namespace
}  // namespace tosk_daemon::tunnel
