// A relay that lies about who holds a key, with tunnels between real daemons
// in the NAT rig: it lists a device of its own for a verified contact, names
// a contact's key for another nick, acknowledges in a contact's name, holds
// answers back while a stranger offers without end, and floods a daemon with
// offers whose senders it says have thousands of devices. What a verified
// contact is, and where its messages go, stays what the user verified.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include "hostile_relay.h"
#include "rig_pair.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/p2p.h"

namespace tosk_test::hostile_rig_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace server = tosk_protocol::signaling::server;
using tosk_protocol::PeerKey;
using tosk_protocol::signaling::ServerMsg;

PeerKey key_of_hex(const std::string& hex) {
  auto k = PeerKey::from_hex(hex);
  EXPECT_TRUE(k);
  return k ? *k : PeerKey{};
}

// `d`'s contact `nick` as `tosk contacts` shows it.
std::optional<tosk_protocol::wire::payloads::ContactTrust> contact_of(Daemon& d, const std::string& nick) {
  auto r = d.client().request_deadline(c::ContactsList{}, 10s);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return std::nullopt;
  for (const auto& entry : r->get_if<resp::ContactsList>()->contacts) {
    if (entry.nick == nick) return entry;
  }
  return std::nullopt;
}

ServerMsg whois_listing(const std::string& nick, std::vector<PeerKey> devices) {
  server::WhoisResult r;
  r.nick = tosk_protocol::Nick::from_stored(nick);
  r.online = true;
  r.last_seen = tosk_protocol::LastSeen(tosk_protocol::LastSeenNever{});
  r.peer_key = devices.front();
  r.device_keys = std::move(devices);
  return ServerMsg(std::move(r));
}

// The relay signs a device of its own in as alice and lists its key R first
// among her devices, and tells bob, unasked, that R is hers: first in a
// whois answer, then in the roster of a room bob never joined. Bob's
// messages still go to alice's verified device alone; R's handshake is
// refused, so its message reaches bob only through the relay, where it is
// refused as not alice's with a notice naming R; bob's contact stays as he
// verified it.
TEST(HostileRelayRig, AVerifiedContactIsNotMovedOntoTheRelaysDevice) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  Daemon relays(w.url, "alice", RigPair::env(), Placement{rig.ns("ha"), true});
  ASSERT_TRUE(relays.signed_in()) << relays.proc->err();
  RigPair::add_contact(relays, "bob", w.bob.peer_key_hex());
  const std::string a_hex = w.alice.peer_key_hex();
  const std::string r_hex = relays.peer_key_hex();
  const PeerKey a = key_of_hex(a_hex), r = key_of_hex(r_hex);
  ASSERT_TRUE(w.relay.control("prefer-device alice " + r_hex));
  EventTap alice_sees(w.alice);
  EventTap relays_sees(relays);

  tosk_protocol::RendezvousHash elsewhere{};
  elsewhere.bytes.fill(0x3c);
  const std::vector<std::pair<std::string, ServerMsg>> lies{
      {"an unasked whois answer", whois_listing("alice", {r, a})},
      {"a roster of a room bob never joined",
       ServerMsg(server::RendezvousPeers{
           std::nullopt, elsewhere,
           {tosk_protocol::PeerRecord{tosk_protocol::Nick::from_stored("alice"), r, tosk_protocol::now_secs()}}})},
  };
  for (const auto& [lie, msg] : lies) {
    ASSERT_TRUE(w.relay.control(push_line("bob", msg))) << lie;
    ASSERT_TRUE(w.bob.whois("alice")) << lie;  // read behind the lie
    const std::string text = "for alice only, after " + lie;
    ASSERT_TRUE(send_result(w.bob.dm("alice", text))) << lie;
    EXPECT_TRUE(alice_sees.dm(text)) << lie << "\n" << w.bob.proc->err();
    EXPECT_FALSE(relays_sees.dm(text, 5s)) << lie;
    const auto alice = contact_of(w.bob, "alice");
    ASSERT_TRUE(alice) << lie;
    EXPECT_EQ(alice->routing_key_hex, a_hex) << lie;
    EXPECT_EQ(alice->verified_key_hex, a_hex) << lie;
  }
  for (const auto& e : w.relay.envelopes()) {
    if (e.value("nick", "") != "bob") continue;
    const std::string kind = e.value("kind", "");
    if (kind == "signal_to_device" || kind == "relay_dm_to_device") {
      EXPECT_NE(e["fields"].value("device_key", ""), r_hex) << e.dump();
    }
  }

  EventTap bob_sees(w.bob);
  ASSERT_TRUE(send_result(relays.dm("bob", "from the relay's device")));
  const auto refused = bob_sees.until(
      [](const WireEvent& e) {
        const auto* n = e.get_if<WireEvent::System>();
        return n != nullptr && n->value.code == "sender_key_refused";
      },
      60s);
  ASSERT_TRUE(refused) << relays.proc->err();
  EXPECT_NE(refused->get_if<WireEvent::System>()->value.msg.find(r.to_hex()), std::string::npos);
  w.stop_bob();
  EXPECT_TRUE(w.bob_kept("from the relay's device").empty());
}

// The relay offers bob a tunnel "from mallory" and, asked who mallory is,
// lists alice's verified key. Alice's later lines over her live tunnel are
// still hers, verified, and what bob writes to mallory never reaches her.
TEST(HostileRelayRig, AContactsKeyListedForAnotherNickIsRefused) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  const std::string a_hex = w.alice.peer_key_hex();
  EventTap bob_sees(w.bob);
  EventTap alice_sees(w.alice);
  ASSERT_TRUE(send_result(w.alice.dm("bob", "before the lie")));
  ASSERT_TRUE(bob_sees.dm("before the lie")) << w.alice.proc->err() << w.bob.proc->err();

  ASSERT_TRUE(w.relay.control("add-device mallory " + a_hex));
  tosk_protocol::Signal offer(tosk_protocol::signal_kind::Offer{77, {}});
  ASSERT_TRUE(w.relay.control(
      push_line("bob", ServerMsg(server::SignalRecv{tosk_protocol::Nick::from_stored("mallory"), offer}))));
  ASSERT_TRUE(w.relay.wait_event([](const Json& j) {
    return j.value("ev", "") == "sent" && j.value("kind", "") == "WhoisResult" && j.value("nick", "") == "bob" &&
           j["fields"].value("nick", "") == "mallory";
  }));
  // Bob is done with the offer once he answered it or let it be.
  EXPECT_TRUE(w.bob.proc->wait_for_stderr(
      [](const std::string& err) {
        return err.find("sending answer, from=mallory") != std::string::npos ||
               err.find("not answered, from=mallory") != std::string::npos;
      },
      30s))
      << w.bob.proc->err();

  ASSERT_TRUE(send_result(w.alice.dm("bob", "after the lie")));
  const auto seen = bob_sees.until(
      [](const WireEvent& e) {
        const auto* d = e.get_if<WireEvent::Dm>();
        return d != nullptr && d->value.text == "after the lie";
      },
      40s);
  ASSERT_TRUE(seen) << w.bob.proc->err();
  EXPECT_EQ(seen->get_if<WireEvent::Dm>()->value.from, "alice");

  (void)w.bob.dm("mallory", "meant for mallory");
  EXPECT_FALSE(alice_sees.dm("meant for mallory", 5s));
  const auto alice = contact_of(w.bob, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->routing_key_hex, a_hex);
  EXPECT_EQ(alice->verified_key_hex, a_hex);

  w.stop_bob();
  const auto kept = w.bob_kept("after the lie");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].prov.from, "alice");
  EXPECT_EQ(kept[0].prov.trust, tosk_protocol::Trust::verified);
}

// The texts of every message in `d`'s inbox, asked of its daemon.
std::vector<std::string> inbox_texts(Daemon& d) {
  std::vector<std::string> out;
  auto cl = d.try_client();
  if (!cl) return out;
  auto r = cl->request_deadline(c::Recv{.max = 1000}, 10s);
  if (!r || !r->is<resp::Recv>()) return out;
  for (const auto& m : r->get_if<resp::Recv>()->value.messages) out.push_back(m.text);
  return out;
}

// Bob's tunnel to alice, whom he verified, is up when her daemon is killed.
// His next message waits for her acknowledgement when the relay casts one
// "from alice" sealed by a key of its own, with the acknowledgements of a
// few other ids: they end nothing and confirm nothing. The message goes
// through the relay once the tunnel gives up, and alice has it when she is
// back.
TEST(HostileRelayRig, AForgedAcknowledgementLeavesTheMessageToTheRelay) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.bob, "alice", w.alice.peer_key_hex(), false));
  EventTap alice_sees(w.alice);
  ASSERT_TRUE(send_result(w.bob.dm("alice", "tunnel first")));
  ASSERT_TRUE(alice_sees.dm("tunnel first")) << w.bob.proc->err();
  const auto live = send_result(w.bob.dm("alice", "over the live tunnel"));
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->queued) << "the tunnel is up and alice answers";

  w.alice.proc->signal(SIGKILL);
  ASSERT_TRUE(w.alice.proc->wait_exit(20s));
  const auto relayed_by_bob = [&] {
    std::size_t n = 0;
    for (const auto& e : w.relay.envelopes()) n += e.value("kind", "") == "relay_dm_to_device" && e.value("nick", "") == "bob";
    return n;
  };
  const std::size_t relayed_before = relayed_by_bob();
  EventTap bob_sees(w.bob);
  const auto pending = send_result(w.bob.dm("alice", "while she is gone"));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->queued) << "nobody answered";
  const auto bob_device = PeerKey::from_hex(w.bob.peer_key_hex());
  ASSERT_TRUE(bob_device);
  const auto forger = tosk_protocol::crypto::X25519Secret::generate();
  for (const std::uint64_t id : {pending->msg_id, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}}) {
    ASSERT_TRUE(w.relay.control(push_line(
        "bob", cast_sealed_by(forger, "alice", "bob", *bob_device,
                              tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{id})))));
  }
  const auto confirmed = bob_sees.until(
      [](const WireEvent& e) { return e.is<WireEvent::DeliveryConfirmed>(); }, 15s);
  EXPECT_FALSE(confirmed) << "a forged acknowledgement confirmed a delivery";
  std::size_t seen = 0;
  ASSERT_TRUE(w.relay.wait_event(
      [&](const Json& j) {
        seen += j.value("ev", "") == "envelope" && j.value("kind", "") == "relay_dm_to_device" && j.value("nick", "") == "bob";
        return seen > relayed_before;
      },
      60s))
      << "the message never went through the relay\n"
      << w.bob.proc->err();

  w.alice.restart();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> texts;
  while (std::chrono::steady_clock::now() < deadline) {
    texts = inbox_texts(w.alice);
    if (std::count(texts.begin(), texts.end(), "while she is gone") > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "while she is gone"), 1) << ::testing::PrintToString(texts);
}

// Waits until bob's inbox holds `text`, by whatever road it came.
bool bob_has(RigPair& w, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto texts = inbox_texts(w.bob);
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Offers from `count` fresh nicks "<prefix><i>", a few at a time (look-ups
// beyond those under way are not made at all), each wave waited for until
// bob has asked the relay who they are.
void offers_from_fresh_nicks(StandIn& relay, const std::string& prefix, std::size_t count) {
  constexpr std::size_t per_wave = 12;
  const auto is_answer = [](const Json& j) {
    return j.value("ev", "") == "sent" && j.value("kind", "") == "WhoisResult" && j.value("nick", "") == "bob";
  };
  // Every wait reads the events from the start, earlier answers too.
  std::size_t asked = 0;
  for (const auto& e : relay.events()) asked += is_answer(e);
  for (std::size_t done = 0; done < count; done += per_wave) {
    const std::size_t n = std::min(per_wave, count - done);
    ASSERT_TRUE(relay.control("flood bob " + std::to_string(n) + " offer-fresh " + prefix + std::to_string(done) + "-"));
    std::size_t answered = 0;
    ASSERT_TRUE(relay.wait_event(
        [&](const Json& j) {
          answered += is_answer(j);
          return answered >= asked + n;
        },
        120s))
        << done << " of " << count;
    asked += n;
  }
}

// The port of the daemon's IPv4 tunnel socket in the rig's host `host`.
std::uint16_t udp_port_in(NatRig& rig, const std::string& host) {
  auto [rc, out] = run_shell("ip netns exec " + rig.ns(host) + " ss -Hunl4");
  EXPECT_EQ(rc, 0) << out;
  const auto colon = out.find("0.0.0.0:");
  if (colon == std::string::npos) {
    ADD_FAILURE() << "no UDP socket in " << host << ": " << out;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(out.substr(colon + 8)));
}

// First handshake messages under made-up conn ids that no key reads, sent
// from the rig's internet to `ip`:`port` at `per_second` until it goes.
class JunkHandshakes {
 public:
  JunkHandshakes(const std::string& netns, const std::string& ip, std::uint16_t port, unsigned per_second)
      : sender_([this, netns, ip, port, per_second] { run(netns, ip, port, per_second); }) {}
  ~JunkHandshakes() {
    stop_ = true;
    sender_.join();
  }
  std::uint64_t sent() const { return sent_; }

 private:
  void run(const std::string& netns, const std::string& ip, std::uint16_t port, unsigned per_second) {
    // A socket made after entering the namespace stays in it: only this
    // thread moves, and only the rig's internet is reached.
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << netns;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    std::uint64_t id = 0x6a756e6b00000000ull;
    const auto tick = std::chrono::milliseconds(10);
    const unsigned per_tick = std::max(1u, per_second / 100);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      for (unsigned i = 0; i < per_tick; ++i) {
        tosk_protocol::Bytes message(96, static_cast<std::uint8_t>(id));
        const auto bytes =
            tosk_protocol::p2p::Packet{++id, tosk_protocol::p2p::Handshake{0, std::move(message)}}.encode();
        if (::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          ++sent_;
        }
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
    ::close(sock);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread sender_;
};

// Zed, a stranger the relay vouches for honestly, has offered 600 times and
// junk first handshakes reach bob at 2,000 a second when alice, whom bob
// verified, offers a tunnel: bob registers her conn id and answers, and her
// handshake on it is admitted. (Which entry a full registry gives up is the
// registry's own test.)
TEST(HostileRelayRig, AStrangersOffersDoNotPushOutAContactsRegistration) {
  NatRig rig("open");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.bob, "alice", w.alice.peer_key_hex(), false));
  const std::uint16_t bob_port = udp_port_in(rig, "hb");
  ASSERT_NE(bob_port, 0);
  const auto answers_from_bob = [&](const std::string& to) {
    return [&w, to, seen = std::size_t{0}](std::size_t want) mutable {
      return bool(w.relay.wait_event(
          [&](const Json& j) {
            seen += j.value("ev", "") == "envelope" && j.value("kind", "") == "signal_to_nick" &&
                    j.value("nick", "") == "bob" && j["fields"].value("to", "") == to;
            return seen >= want;
          },
          60s));
    };
  };

  // Zed's offers first: a DM waits for its tunnel only a few seconds, and
  // alice's registration is made into a registry that zed has filled.
  const std::string zed_key = tosk_protocol::crypto::X25519Secret::generate().public_key().to_hex();
  ASSERT_TRUE(w.relay.control("add-device zed " + zed_key));
  tosk_protocol::Signal offer(tosk_protocol::signal_kind::Offer{1, {}});
  ASSERT_TRUE(w.relay.control(push_line("bob", ServerMsg(server::SignalRecv{tosk_protocol::Nick::from_stored("zed"), offer}))));
  auto zed_answered = answers_from_bob("zed");
  ASSERT_TRUE(zed_answered(1)) << w.bob.proc->err();
  ASSERT_TRUE(w.relay.control("flood bob 600 offer-from zed", 60s));
  ASSERT_TRUE(zed_answered(601)) << "bob did not answer zed's offers";

  // Under way before alice dials: every second's allowance for unregistered
  // first messages goes to the junk.
  JunkHandshakes junk(rig.ns("inet"), "198.51.100.2", bob_port, 2000);
  while (junk.sent() < 500) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w.relay.control("hold-signals alice on"));
  auto sent = w.alice.dm("bob", "through her own conn id");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(answers_from_bob("alice")(1)) << "bob never answered alice's offer";
  ASSERT_TRUE(w.relay.control("hold-signals alice off"));
  ASSERT_TRUE(bob_has(w, "through her own conn id"));
  std::cout << junk.sent() << " junk first messages sent\n";
  w.stop_bob();
  const auto kept = w.bob_kept("through her own conn id");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].prov.transport, tosk_protocol::TransportKind::p2p) << "alice's handshake was refused";
}

// Alice is no contact of bob's; her first offer had the relay say who she
// is, and her tunnel to him is up. After offers from 5,000 fresh nicks, her
// next line on that tunnel, idle meanwhile, is still filed as hers, not
// under her key's fingerprint.
TEST(HostileRelayRig, AFloodOfFirstContactsDoesNotRelabelALiveTunnel) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig, /*bob_knows_alice=*/false);
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(send_result(w.alice.dm("bob", "before the flood")));
  ASSERT_TRUE(bob_sees.dm("before the flood")) << w.bob.proc->err();
  const auto live = send_result(w.alice.dm("bob", "on the live tunnel"));
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->queued) << "the tunnel is up";

  ASSERT_TRUE(w.relay.control("pad-whois 1"));
  offers_from_fresh_nicks(w.relay, "f", 5000);
  const auto after = send_result(w.alice.dm("bob", "after the flood"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->queued) << "the tunnel stayed up";
  ASSERT_TRUE(bob_has(w, "after the flood"));
  auto read = w.bob.client().request_deadline(c::Recv{.max = 1000}, 10s);
  ASSERT_TRUE(read) << read.error().message();
  for (const auto& m : read->get_if<resp::Recv>()->value.messages) {
    EXPECT_EQ(m.convo, "@alice") << m.text;
    EXPECT_EQ(m.from, "alice") << m.text;
  }
}

// Bob alone in the rig, tunnels on, at a stand-in relay in the rig's
// internet, with carol as a contact.
struct LoneBob {
  explicit LoneBob(NatRig& rig)
      : relay({"--listen", NatRig::relay_ip}, {"/usr/sbin/ip", "netns", "exec", rig.ns("inet")}),
        bob("ws://" + std::string(NatRig::relay_ip) + ":" + std::to_string(relay.port()) + "/ws", "bob", env(),
            Placement{rig.ns("hb"), true}) {
    EXPECT_TRUE(bob.signed_in()) << bob.proc->err();
    RigPair::add_contact(bob, "carol", tosk_protocol::crypto::X25519Secret::generate().public_key().to_hex());
  }
  static std::map<std::string, std::string> env() {
    auto out = small_quarantine();
    out["TOSK_STUN_SERVERS"] = NatRig::stun_servers;
    return out;
  }
  std::size_t resident() { return resident_kib(bob.proc->pid()); }

  StandIn relay;
  Daemon bob;
};

// Offers from fresh nicks whose whois answers list tens of thousands of
// made-up devices, at two sizes: what bob keeps of the look-ups stays within
// a few megabytes. A first few look-ups of the largest size set how much
// reading such answers takes (the relay link's buffer, the allocator's
// caches); past that nothing grows with the look-ups.
TEST(HostileRelayRig, FirstContactLookUpsKeepMemoryBounded) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  LoneBob w(rig);
  struct Case {
    std::size_t offers, devices;
  };
  ASSERT_TRUE(w.relay.control("pad-whois 30000"));
  offers_from_fresh_nicks(w.relay, "warm-", 24);
  drain_pushes(w.bob);
  const std::size_t before = w.resident();
  for (const Case c : {Case{300, 20000}, Case{512, 30000}}) {
    ASSERT_TRUE(w.relay.control("pad-whois " + std::to_string(c.devices)));
    offers_from_fresh_nicks(w.relay, "d" + std::to_string(c.devices) + "-", c.offers);
    drain_pushes(w.bob);
    const std::size_t after = w.resident();
    std::cout << c.offers << " first-contact look-ups of " << c.devices << " devices each: resident " << before
              << " KiB at the start, " << after << " KiB after\n";
    EXPECT_LT(after, before + 16 * 1024) << c.offers << " x " << c.devices;
  }
}

// Offers by the ten thousand from a contact, none followed by a handshake:
// once two floods have set how much the relay link, the outbox and the
// allocator take, three more leave nothing that stays. What each offer used
// to keep (about 155 bytes) would add 18 MB over those three; how far a
// busy machine lets a flood's backlog reach moves the figure by a few.
TEST(HostileRelayRig, OffersFromAContactKeepMemoryBounded) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  LoneBob w(rig);
  const auto flood = [&] {
    ASSERT_TRUE(w.relay.control("flood bob 40000 offer-from carol", 120s));
    drain_pushes(w.bob);
  };
  for (int i = 0; i < 2; ++i) flood();
  const std::size_t warm = w.resident();
  for (int i = 0; i < 3; ++i) {
    flood();
    std::cout << "40000 more offers from a contact: resident " << warm << " KiB after the warm-up, " << w.resident()
              << " KiB now\n";
  }
  EXPECT_LT(w.resident(), warm + 8 * 1024);
}

}  // namespace
}  // namespace tosk_test::hostile_rig_e2e
