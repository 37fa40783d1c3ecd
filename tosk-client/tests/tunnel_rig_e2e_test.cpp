// Direct tunnels between two `tosk run` daemons behind the NAT rig's
// routers, signalled through the stand-in relay: behind cone NATs a direct
// message goes peer to peer; behind symmetric ones the tunnel fails and the
// message goes through the relay, sealed. Sends only inside the rig.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "rig_pair.h"
#include "tosk_config/contacts.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_test::tunnel_e2e {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

TEST(TunnelRig, BehindConeNatsADirectMessageGoesPeerToPeer) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap bob_sees(w.bob);

  EXPECT_TRUE(waits_for_tunnel(w.alice.dm("bob", "over the tunnel"))) << "the first message waits for the tunnel";
  ASSERT_TRUE(bob_sees.dm("over the tunnel")) << w.alice.proc->err() << w.bob.proc->err();
  const auto second = send_result(w.alice.dm("bob", "through the open tunnel"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->queued);
  EXPECT_TRUE(bob_sees.dm("through the open tunnel"));

  // Her offer named her host address and the router's public one.
  std::vector<nlohmann::json> offers;
  for (const auto& e : w.relay.envelopes()) {
    if (e.value("kind", "") == "signal_to_device" && e.value("nick", "") == "alice") offers.push_back(e);
  }
  ASSERT_FALSE(offers.empty());
  const std::string offer = offers.front().dump();
  EXPECT_NE(offer.find("192.0.2.2:"), std::string::npos) << offer;
  EXPECT_NE(offer.find("203.0.113.10:"), std::string::npos) << offer;

  auto cl = w.alice.client();
  auto diag = cl.request_deadline(c::NetDiag{}, 30s);
  ASSERT_TRUE(diag) << diag.error().message();
  const auto* report = diag->get_if<resp::NetDiag>();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value.nat, "cone");
  ASSERT_EQ(report->value.reflexive_candidates.size(), 1u);
  EXPECT_TRUE(report->value.reflexive_candidates[0].starts_with("203.0.113.10:"));
  EXPECT_EQ(report->value.verdict,
            "No usable IPv6; relying on IPv4 hole punching. IPv4 NAT is endpoint-independent (cone) — "
            "hole-punchable.");
  EXPECT_TRUE(w.alice.proc->wait_for_stderr(
      [](const std::string& err) {
        return err.find("p2p network reachability") != std::string::npos && err.find("nat=cone") != std::string::npos;
      },
      20s))
      << w.alice.proc->err();

  w.stop_bob();
  w.expect_kept_once({{"over the tunnel", tosk_protocol::TransportKind::p2p}});
}

TEST(TunnelRig, BehindSymmetricNatsTheMessageFallsBackToTheRelay) {
  NatRig rig("symmetric");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);

  EXPECT_TRUE(waits_for_tunnel(w.alice.dm("bob", "no way through")));
  // The message goes when its tunnel is not up after 4 s or when the dial
  // gives up, whichever comes first; the give-up names the NAT.
  std::string said;
  (void)alice_sees.until(
      [&](const WireEvent& e) {
        if (const auto* s = e.get_if<WireEvent::System>()) said += s->value.msg + "\n";
        return said.find("couldn't reach bob directly") != std::string::npos &&
               said.find("over the relay instead") != std::string::npos;
      },
      40s);
  EXPECT_NE(said.find("direct tunnel to bob closed (reason: handshake_error)"), std::string::npos) << said;
  EXPECT_NE(said.find("1 message(s) "), std::string::npos) << said;
  EXPECT_NE(said.find(" (symmetric NAT/CGNAT with no IPv6 — direct P2P requires either a cone/open peer or both "
                      "sides having IPv6); tried: "),
            std::string::npos)
      << said;
  EXPECT_TRUE(bob_sees.dm("no way through")) << w.bob.proc->err();

  w.stop_bob();
  w.expect_kept_once({{"no way through", tosk_protocol::TransportKind::relay_sealed}});
}

// What a user should not see about a peer that is reachable: a tunnel that
// failed or closed, or a message that went to the relay instead.
bool tunnel_trouble(const WireEvent& e) {
  const auto* s = e.get_if<WireEvent::System>();
  return s != nullptr &&
         (s->value.code == "p2p_closed" || s->value.code == "dm_relayed" || s->value.code == "p2p_unreachable");
}

// Two users who never exchanged keys. Alice's daemon learns bob's devices
// from the relay when it seals; bob's learns hers from the relay when her
// offer comes, answers, and admits only her listed device. The first message
// goes over the tunnel, and nothing gives up on it.
class TunnelRigStrangers : public ::testing::TestWithParam<std::string> {};

TEST_P(TunnelRigStrangers, TheFirstMessageGoesOverTheTunnelWithoutAGiveUp) {
  NatRig rig(GetParam());
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig, false, {}, false);
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);

  ASSERT_TRUE(send_result(w.alice.dm("bob", "hello stranger")));
  ASSERT_TRUE(bob_sees.dm("hello stranger")) << w.alice.proc->err() << w.bob.proc->err();
  EXPECT_TRUE(w.bob.proc->wait_for_stderr(
      [](const std::string& err) { return err.find("p2p: received offer, sending answer") != std::string::npos; }))
      << w.bob.proc->err();
  // Past the sweeper's give-up (20 to 25 s after the attempt began).
  EXPECT_FALSE(alice_sees.until(tunnel_trouble, 27s)) << w.alice.proc->err();
  EXPECT_FALSE(bob_sees.until(tunnel_trouble, 1s));

  w.stop_bob();
  w.expect_kept_once({{"hello stranger", tosk_protocol::TransportKind::p2p}});
}

INSTANTIATE_TEST_SUITE_P(Layouts, TunnelRigStrangers, ::testing::Values("cone", "open"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// Alice's host reaches the rig's internet but has no default route, and her
// STUN server never answers: she has no address bob could dial. Her message
// goes through the relay at once, sealed; no attempt is opened and no offer
// goes out.
TEST(TunnelRig, WithNothingToOfferTheMessageGoesThroughTheRelayAtOnce) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  const std::string in_ha = "ip netns exec " + rig.ns("ha") + " ip route ";
  auto [rc, out] = run_shell(in_ha + "del default && " + in_ha + "add 203.0.113.0/24 via 192.0.2.1");
  ASSERT_EQ(rc, 0) << out;
  RigPair w(rig, true, {{"TOSK_STUN_SERVERS", "203.0.113.99"}});
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);

  auto r = w.alice.dm("bob", "nothing to offer");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->is<resp::SendRelayed>()) << "answered as relayed, not as waiting for a tunnel";
  EXPECT_TRUE(bob_sees.dm("nothing to offer")) << w.alice.proc->err();
  EXPECT_TRUE(w.alice.proc->wait_for_stderr([](const std::string& err) {
    return err.find("p2p: no routable candidate to offer; no attempt") != std::string::npos;
  })) << w.alice.proc->err();
  for (const auto& e : w.relay.envelopes()) {
    EXPECT_FALSE(e.value("nick", "") == "alice" && e.value("kind", "").starts_with("signal_to")) << e.dump();
  }
  EXPECT_FALSE(alice_sees.notice("couldn't reach bob directly", 1s));

  w.stop_bob();
  w.expect_kept_once({{"nothing to offer", tosk_protocol::TransportKind::relay_sealed}});
}

// Behind symmetric NATs the tunnel fails; relay fallback is turned off while
// the message waits for it, so it is never relayed: it stays on disk for the
// next tunnel.
TEST(TunnelRig, RelayFallbackTurnedOffWhileTheMessageWaitsLeavesItUnsent) {
  NatRig rig("symmetric");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap alice_sees(w.alice);

  EXPECT_TRUE(waits_for_tunnel(w.alice.dm("bob", "never relayed")));
  {
    auto cl = w.alice.client();
    c::ConfigPatch off;
    off.dm_relay = false;
    auto r = cl.request_deadline(c::PrefsSet{off}, 10s);
    ASSERT_TRUE(r) << r.error().message();
  }
  const auto relayed = [](const WireEvent& e) {
    const auto* s = e.get_if<WireEvent::System>();
    return s != nullptr && (s->value.code == "dm_relayed" ||
                            s->value.msg.find("couldn't reach bob directly") != std::string::npos);
  };
  const auto seen = alice_sees.until(relayed, 40s);
  ASSERT_TRUE(seen) << w.alice.proc->err();
  EXPECT_EQ(seen->get_if<WireEvent::System>()->value.code, "p2p_unreachable")
      << seen->get_if<WireEvent::System>()->value.msg;
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), 1u);
  w.stop_bob();
  EXPECT_TRUE(w.bob_kept("never relayed").empty());
}

// The relay drops alice's offers, so her messages wait for a tunnel that
// never comes up; her daemon ends while they wait, by a stop and then by a
// crash. Every one reaches bob once, over the relay.
TEST(TunnelRig, MessagesWaitingForATunnelOutliveAStopAndACrash) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  ASSERT_TRUE(w.relay.control("ignore signal_to_device"));
  EventTap bob_sees(w.bob);
  struct Ending {
    int signo;
    const char* prefix;
  };
  std::vector<std::string> all;
  for (const Ending end : {Ending{SIGTERM, "stopped"}, Ending{SIGKILL, "crashed"}}) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) texts.push_back(std::string(end.prefix) + " " + std::to_string(i));
    for (const auto& t : texts) EXPECT_TRUE(waits_for_tunnel(w.alice.dm("bob", t))) << t;
    w.alice.proc->signal(end.signo);
    ASSERT_TRUE(w.alice.proc->wait_exit(20s));
    // The stop's flush hands them to the relay, which pushes them to bob;
    // their files stay until bob's acknowledgements reach alice's next run.
    if (end.signo == SIGTERM) {
      const auto by = std::chrono::steady_clock::now() + 10s;
      while (!inbox_holds_all(w.bob, texts) && std::chrono::steady_clock::now() < by) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(inbox_holds_all(w.bob, texts)) << "carried by the stop's flush";
    }
    w.alice.restart();
    std::set<std::string> missing(texts.begin(), texts.end());
    (void)bob_sees.until(
        [&](const WireEvent& e) {
          if (const auto* d = e.get_if<WireEvent::Dm>()) missing.erase(d->value.text);
          return missing.empty();
        },
        40s);
    EXPECT_TRUE(missing.empty()) << missing.size() << " never arrived, first: " << *missing.begin() << "\n"
                                 << w.alice.proc->err();
    all.insert(all.end(), texts.begin(), texts.end());
  }
  w.stop_bob();
  for (const auto& t : all) EXPECT_EQ(w.bob_kept(t).size(), 1u) << t;
}

tosk_config::Env env_of_world(const World& w) {
  return tosk_config::Env::fixed({{"HOME", w.root().string()}, {"TOSK_HOME", w.home().string()}});
}

TEST(TunnelRig, WithoutTheRelayARestartedDaemonDialsItsCachedEndpointAndAStrangerGetsNoTunnel) {
  NatRig rig("open");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(send_result(w.alice.dm("bob", "while the relay is up")));
  ASSERT_TRUE(bob_sees.dm("while the relay is up")) << w.alice.proc->err();
  w.alice.proc->signal(SIGTERM);
  ASSERT_TRUE(w.alice.proc->wait_exit(20s));
  const auto remembered = tosk_config::contacts::load(env_of_world(w.alice.world))["bob"];
  ASSERT_FALSE(remembered.endpoints.empty());
  ASSERT_TRUE(remembered.last_direct_ok_ts);

  w.relay.stop();
  w.alice.start();
  EXPECT_TRUE(waits_for_tunnel(w.alice.dm("bob", "while the relay is down")));
  EXPECT_TRUE(bob_sees.dm("while the relay is down")) << w.alice.proc->err();

  // Carol has bob's key and endpoint, but bob has never heard of her.
  Daemon carol(w.url, "carol", RigPair::env(), Placement{rig.ns("ha"), true});
  carol.proc->signal(SIGTERM);
  ASSERT_TRUE(carol.proc->wait_exit(20s));
  tosk_config::contacts::Contacts book;
  book["bob"] = remembered;
  ASSERT_TRUE(tosk_config::contacts::save(book, env_of_world(carol.world)));
  carol.start();
  EventTap carol_sees(carol);
  const auto refused = send_result(carol.dm("bob", "from a stranger"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(carol_sees.notice("direct tunnel to bob closed (reason: handshake_error)")) << carol.proc->err();
  EXPECT_FALSE(bob_sees.dm("from a stranger", 2s));

  w.stop_bob();
  w.expect_kept_once({{"while the relay is down", tosk_protocol::TransportKind::p2p}});
}

TEST(TunnelRig, SimultaneousFirstMessagesArriveOnceEachAndNothingIsAnnounced) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap alice_sees(w.alice);
  EventTap bob_sees(w.bob);

  std::optional<resp::SendResult> from_alice, from_bob;
  std::thread other([&] { from_bob = send_result(w.bob.dm("alice", "hello alice")); });
  from_alice = send_result(w.alice.dm("bob", "hello bob"));
  other.join();
  ASSERT_TRUE(from_alice && from_bob);
  EXPECT_TRUE(bob_sees.dm("hello bob")) << w.bob.proc->err();
  EXPECT_TRUE(alice_sees.dm("hello alice")) << w.alice.proc->err();
  // Nothing failed or went to the relay for a peer that is reachable.
  const auto noise = [](const WireEvent& e) {
    const auto* s = e.get_if<WireEvent::System>();
    return s != nullptr && (s->value.code == "p2p_closed" || s->value.code == "dm_relayed" ||
                            s->value.code == "p2p_unreachable");
  };
  EXPECT_FALSE(alice_sees.until(noise, 30s));
  EXPECT_FALSE(bob_sees.until(noise, 1s));
  EXPECT_FALSE(bob_sees.dm("hello bob", 1s)) << "delivered once";

  w.stop_bob();
  w.expect_kept_once({{"hello bob", tosk_protocol::TransportKind::p2p}});
}

TEST(TunnelRig, ASilentResolverDoesNotDelayTheReadyLine) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  // `ip netns exec` puts this file in place of /etc/resolv.conf; nothing
  // answers at that address.
  const std::filesystem::path dir = "/etc/netns/" + rig.ns("ha");
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::remove(dir.parent_path(), ec);  // only when nothing else is there
    }
  } cleanup{dir};
  // A look-up there takes 30 s to fail: far past any start-up, however slow.
  std::ofstream(dir / "resolv.conf") << "nameserver 203.0.113.99\noptions timeout:10 attempts:3\n";

  StandIn relay({"--listen", NatRig::relay_ip}, {"/usr/sbin/ip", "netns", "exec", rig.ns("inet")});
  const std::string url = "ws://" + std::string(NatRig::relay_ip) + ":" + std::to_string(relay.port()) + "/ws";
  const auto started = std::chrono::steady_clock::now();
  Daemon alice(url, "alice", {{"TOSK_STUN_SERVERS", "stun.rig.test"}}, Placement{rig.ns("ha"), true});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(alice.proc->wait_for_stderr(
      [](const std::string& err) { return err.find("failed to resolve STUN server") != std::string::npos; }, 120s))
      << alice.proc->err();
  EXPECT_NE(alice.proc->err().find("server=stun.rig.test:3478"), std::string::npos) << alice.proc->err();
}

TEST(TunnelRig, ASecondDeviceTheRelayListedGetsATunnelAndANeverSeenOneDoesNot) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  // Bob added alice by her nick and never verified a key of hers: the
  // relay's word is all he has for which devices are hers.
  RigPair w(rig, false);
  auto added = w.bob.client().request_deadline(c::ContactAdd{"alice", std::nullopt}, 10s);
  ASSERT_TRUE(added) << added.error().message();
  // Another device of alice, signed in as alice too; bob learns of it from
  // the relay's whois answer.
  Daemon second(w.url, "alice", RigPair::env(), Placement{rig.ns("ha"), true});
  ASSERT_TRUE(second.signed_in()) << second.proc->err();
  RigPair::add_contact(second, "bob", w.bob.peer_key_hex());
  const auto listed = w.bob.whois("alice");
  ASSERT_TRUE(listed);
  EventTap bob_sees(w.bob);

  EXPECT_TRUE(waits_for_tunnel(second.dm("bob", "from her second device")));
  ASSERT_TRUE(bob_sees.dm("from her second device")) << second.proc->err();

  // A third device bob never heard of: its dial is refused, and its message
  // goes through the relay when the dial gives up or its tunnel is not up
  // 4 s after the send, whichever comes first (on a loaded machine either).
  Daemon third(w.url, "alice", RigPair::env(), Placement{rig.ns("ha"), true});
  ASSERT_TRUE(third.signed_in()) << third.proc->err();
  RigPair::add_contact(third, "bob", w.bob.peer_key_hex());
  EventTap third_sees(third);
  EXPECT_TRUE(waits_for_tunnel(third.dm("bob", "from an unseen device")));
  EXPECT_TRUE(third_sees.until(
      [](const WireEvent& e) {
        const auto* s = e.get_if<WireEvent::System>();
        return s != nullptr && (s->value.msg.find("1 message(s) went over the relay instead") != std::string::npos ||
                                s->value.msg.find("1 message(s) sent over the relay instead") != std::string::npos);
      },
      40s))
      << third.proc->err();
  EXPECT_TRUE(bob_sees.dm("from an unseen device"));

  w.stop_bob();
  w.expect_kept_once({{"from her second device", tosk_protocol::TransportKind::p2p},
                      {"from an unseen device", tosk_protocol::TransportKind::relay_sealed}});
}

// A random file of `size` bytes at `path`, its content returned.
std::string random_file(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
  std::string body(size, '\0');
  std::mt19937_64 gen(seed);
  for (auto& ch : body) ch = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << body;
  return body;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The .part and .meta files under a world.
std::size_t pieces_left(const World& w) {
  std::size_t left = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(w.root(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto ext = it->path().extension().string();
    if (ext == ".part" || ext == ".meta") ++left;
  }
  return left;
}

// Alice offers `src` to bob over the live tunnel; the transfer id, once bob
// has seen the offer.
std::optional<std::string> offer_file(RigPair& w, EventTap& bob_sees, const std::filesystem::path& src) {
  auto alice = w.alice.client();
  auto sent = alice.request_deadline(c::FileSend{"bob", src.string()}, 60s);
  EXPECT_TRUE(sent) << sent.error().message();
  const auto* queued = sent ? sent->get_if<resp::FileSendQueued>() : nullptr;
  EXPECT_NE(queued, nullptr) << "the file goes over the live tunnel";
  if (queued == nullptr) return std::nullopt;
  const std::string id = queued->transfer_id;
  const bool seen = bool(bob_sees.until(
      [&](const WireEvent& e) {
        const auto* o = e.get_if<WireEvent::FileOffer>();
        return o != nullptr && o->transfer_id == id;
      },
      40s));
  EXPECT_TRUE(seen);
  if (!seen) return std::nullopt;
  return id;
}

// Bob's last word on transfer `id` (FileDone or FileError) and the highest
// progress he reported before it. Both daemons' standard error is read all
// along: a debug log fills its pipe within one large transfer, and a
// daemon blocked writing to it stalls everything.
struct Outcome {
  std::optional<WireEvent> last;
  std::uint64_t progress = 0;
};
Outcome outcome(RigPair& w, EventTap& bob_sees, const std::string& id) {
  Outcome out;
  const auto pred = [&](const WireEvent& e) {
    if (const auto* p = e.get_if<WireEvent::FileProgress>(); p && p->transfer_id == id) {
      out.progress = std::max(out.progress, p->done_bytes);
    }
    if (const auto* x = e.get_if<WireEvent::FileError>(); x && x->transfer_id == id) return true;
    const auto* d = e.get_if<WireEvent::FileDone>();
    return d != nullptr && d->transfer_id == id;
  };
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (!out.last && std::chrono::steady_clock::now() < deadline) {
    out.last = bob_sees.until(pred, 1s);
    w.alice.proc->drain();
    w.bob.proc->drain();
  }
  return out;
}

// Offered, accepted and landed in bob's downloads byte for byte, 0600; the
// path it landed at.
std::optional<std::filesystem::path> send_whole(RigPair& w, EventTap& bob_sees, const std::filesystem::path& src,
                                                const std::string& body) {
  const auto id = offer_file(w, bob_sees, src);
  if (!id) return std::nullopt;
  auto bob = w.bob.client();
  auto accepted = bob.request_deadline(c::FileAccept{*id, std::nullopt}, 30s);
  EXPECT_TRUE(accepted) << accepted.error().message();
  const auto got = outcome(w, bob_sees, *id);
  EXPECT_TRUE(got.last) << "no end to the transfer\n" << w.alice.proc->err() << w.bob.proc->err();
  if (!got.last) return std::nullopt;
  const auto* fin = got.last->get_if<WireEvent::FileDone>();
  EXPECT_NE(fin, nullptr) << got.last->get_if<WireEvent::FileError>()->reason;
  if (fin == nullptr) return std::nullopt;
  EXPECT_EQ(got.progress, body.size());
  EXPECT_TRUE(read_all(fin->dest) == body) << "byte for byte";
  struct stat m{};
  EXPECT_EQ(::stat(fin->dest.c_str(), &m), 0);
  EXPECT_EQ(m.st_mode & 0777, 0600u);
  return std::filesystem::path(fin->dest);
}

// The one file with extension `ext` under a world, if there is exactly one.
std::optional<std::filesystem::path> the_piece(const World& w, const std::string& ext) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(w.root(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ext) found.push_back(it->path());
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::string b3_hex(const std::string& body) {
  tosk_protocol::crypto::Blake3 h;
  h.update(tosk_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return tosk_protocol::hex::encode(h.finalize());
}

// A file the tunnel carries: checked at the end, moved into bob's downloads,
// nothing left behind; the same file again, over the same tunnel, lands
// beside the first.
TEST(TunnelRig, BehindConeNatsAFileArrivesWholeTwice) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(waits_for_tunnel(w.alice.dm("bob", "tunnel first")));
  ASSERT_TRUE(bob_sees.dm("tunnel first")) << w.alice.proc->err() << w.bob.proc->err();

  const auto src = w.alice.world.home() / "data.bin";
  const std::string body = random_file(src, 20 * 1000 * 1000, 40);
  const auto first = send_whole(w, bob_sees, src, body);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, w.bob.world.root() / "Downloads" / "tosk" / "data.bin");
  EXPECT_EQ(pieces_left(w.bob.world), 0u);
  const auto second = send_whole(w, bob_sees, src, body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "data (1).bin");
  EXPECT_EQ(pieces_left(w.bob.world), 0u);
  EXPECT_TRUE(read_all(*first) == body) << "the first copy is untouched";
}

// Bob dies mid-stream and comes back at once: his record returns from disk
// with the digest, his dial brings the tunnel up, his accept resumes at what
// he holds, and the file completes. Alice's silence limit is a minute and
// her link slowed, so the old tunnel outlives bob's restart and the stream
// is still running when he dies.
TEST(TunnelRig, AReceiverKilledMidStreamResumesWhereItStopped) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig, true, {{"TOSK_TEST_TUNNEL_DEAD_SECS", "60"}});
  // 40 Mbit/s out of alice's router; a kernel without netem shapes with a
  // token bucket instead.
  const std::string tc = "ip netns exec " + rig.ns("ra") + " tc qdisc add dev wan root ";
  auto [rc, out] = run_shell(tc + "netem rate 40mbit");
  if (rc != 0) std::tie(rc, out) = run_shell(tc + "tbf rate 40mbit burst 256kb latency 500ms");
  ASSERT_EQ(rc, 0) << out;
  // Alice's file errors, read as they come so none is lost to a backlog.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> alice_errors;
  EventTap alice_sees(w.alice);
  std::thread watch([&] {
    while (!stop) {
      auto ev = alice_sees.until([](const WireEvent& e) { return e.get_if<WireEvent::FileError>() != nullptr; }, 1s);
      if (!ev) continue;
      std::lock_guard lock(mu);
      alice_errors.push_back(ev->get_if<WireEvent::FileError>()->transfer_id);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, watch};
  std::optional<EventTap> bob_sees(std::in_place, w.bob);
  ASSERT_TRUE(waits_for_tunnel(w.alice.dm("bob", "tunnel first")));
  ASSERT_TRUE(bob_sees->dm("tunnel first")) << w.alice.proc->err() << w.bob.proc->err();

  const auto src = w.alice.world.home() / "data.bin";
  const std::string body = random_file(src, 20 * 1000 * 1000, 41);
  const auto id = offer_file(w, *bob_sees, src);
  ASSERT_TRUE(id);
  {
    auto bob = w.bob.client();
    auto accepted = bob.request_deadline(c::FileAccept{*id, std::nullopt}, 30s);
    ASSERT_TRUE(accepted) << accepted.error().message();
  }
  ASSERT_TRUE(bob_sees->until(
      [&](const WireEvent& e) {
        const auto* p = e.get_if<WireEvent::FileProgress>();
        return p != nullptr && p->transfer_id == *id && p->done_bytes > 1000 * 1000;
      },
      120s))
      << w.bob.proc->err();
  bob_sees.reset();
  w.bob.proc->signal(SIGKILL);
  ASSERT_TRUE(w.bob.proc->wait_exit(20s));

  const auto part = the_piece(w.bob.world, ".part");
  const auto meta = the_piece(w.bob.world, ".meta");
  ASSERT_TRUE(part && meta);
  const auto held = std::filesystem::file_size(*part);
  ASSERT_GT(held, 1000u * 1000u);
  ASSERT_LT(held, body.size()) << "killed mid-stream";
  const std::string record = read_all(*meta);
  EXPECT_NE(record.find(b3_hex(body)), std::string::npos) << "the record keeps the offered digest";

  w.bob.restart();
  bob_sees.emplace(w.bob);
  ASSERT_TRUE(send_result(w.bob.dm("alice", "back again")));
  EXPECT_TRUE(w.bob.proc->wait_for_stderr(
      [&](const std::string& err) {
        return err.find("sending resume accept") != std::string::npos &&
               err.find("resume_from=" + std::to_string(held)) != std::string::npos;
      },
      60s))
      << w.bob.proc->err();
  const auto got = outcome(w, *bob_sees, *id);
  ASSERT_TRUE(got.last) << w.alice.proc->err() << w.bob.proc->err();
  const auto* fin = got.last->get_if<WireEvent::FileDone>();
  ASSERT_NE(fin, nullptr) << got.last->get_if<WireEvent::FileError>()->reason;
  EXPECT_EQ(got.progress, body.size());
  EXPECT_EQ(b3_hex(read_all(fin->dest)), b3_hex(body));
  EXPECT_EQ(pieces_left(w.bob.world), 0u);
  std::this_thread::sleep_for(2s);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(alice_errors.begin(), alice_errors.end(), *id), 0) << "alice saw no error for the transfer";
}

}  // namespace
}  // namespace tosk_test::tunnel_e2e
