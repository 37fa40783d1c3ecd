// `tosk run` against the stand-in relay, as real processes in temporary
// worlds: sign-in over ws and wss, whois between two daemons, reconnecting
// after the relay goes away, resending what was not answered, and refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "daemon_process.h"
#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_daemon/net/relay/link.h"
#include "tosk_daemon/rt/timeout.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/testing/env.h"
#include "tosk_platform/identity.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// Builds a predicate over the relay's event lines that matches on the "ev" field; a line without
// one reads as "" and so never matches a non-empty kind.
auto is_ev(std::string kind) {
  return [kind = std::move(kind)](const Json& j) { return j.value("ev", "") == kind; };
}
// With the default empty nick any sender matches, so envelope_of("hello") takes the first hello
// from anyone, while envelope_of("hello", "bob") takes only bob's.
auto envelope_of(std::string kind, std::string nick = {}) {
  return [kind = std::move(kind), nick = std::move(nick)](const Json& j) {
    return j.value("ev", "") == "envelope" && j.value("kind", "") == kind && (nick.empty() || j.value("nick", "") == nick);
  };
}

// Keeps the order the relay recorded, and gives "" for an envelope with no kind, so the sign-in
// sequence can be compared as a plain vector.
std::vector<std::string> kinds(const std::vector<Json>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) out.push_back(e.value("kind", ""));
  return out;
}

// What a signed-in daemon sends on a fresh link, and the first ping.
void expect_sign_in_traffic(StandIn& relay, Daemon& d) {
  // The waits run upgrade, then prekey_bundle, then ping; the envelopes are read only after the
  // ping, so the first four are all recorded by then.
  auto up = relay.wait_event(is_ev("upgrade"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["path"], "/ws");
  EXPECT_EQ((*up)["user_agent"], "tosk/0.42.28 wire/17");
  ASSERT_TRUE(relay.wait_event(envelope_of("prekey_bundle")));
  ASSERT_TRUE(relay.wait_event(is_ev("ping")));
  const auto envs = relay.envelopes();
  auto k = kinds(envs);
  // Guards the four-element slice and envs[3] below, which would read out of range with fewer
  // envelopes; the indexes 0, 1 and 3 rely on the order checked next.
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 4),
            (std::vector<std::string>{"identify", "hello", "sign_key", "prekey_bundle"}));
  EXPECT_EQ(envs[0]["fields"]["token"], "tok-alice");
  EXPECT_EQ(envs[1]["fields"]["nick"], "alice");
  EXPECT_EQ(envs[1]["fields"]["peer_key"], d.peer_key_hex());
  EXPECT_EQ(envs[3]["fields"]["one_time"].size(), 100u);
  EXPECT_EQ(envs[3]["fields"]["device_key"], d.peer_key_hex());
}

TEST(RelayLink, SignsInOverWs) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  // On failure the daemon's stderr is printed with the assertion.
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  EXPECT_EQ(alice.status()->nick, "alice");
  expect_sign_in_traffic(relay, alice);
}

// The link's socket, opened while dialling, is not inherited by a process
// the daemon starts (an update's trial run, a re-exec).
TEST(RelayLink, ItsSocketIsCloseOnExec) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  int sockets = 0;
  // Every descriptor the daemon holds is checked for close-on-exec, not only sockets; rfind at
  // position 0 is a prefix test for "socket:".
  for (const auto& d : held_descriptors(alice.proc->pid())) {
    if (d.target.rfind("socket:", 0) == 0) ++sockets;
    EXPECT_TRUE(d.close_on_exec) << "fd " << d.fd << " (" << d.target << ") is inherited";
  }
  EXPECT_GE(sockets, 2) << "the listener and the relay link";
}

TEST(RelayLink, SignsInOverWssWithTheTestRoots) {
  World pki;
  StandIn relay({"--tls", pki.root().string()});
  Daemon alice(relay.wss_url(), "alice", {{"SSL_CERT_FILE", (pki.root() / "ca.pem").string()}});
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  expect_sign_in_traffic(relay, alice);
}

TEST(RelayLink, NeverConnectsToAnUntrustedOrMisnamedCertificate) {
  World pki_a, pki_b;
  // no_roots gets no SSL_CERT_FILE, so pki_a's root is unknown to it; misnamed trusts pki_b's
  // root, but that relay presents the name other.example.
  StandIn unknown_root({"--tls", pki_a.root().string()});
  StandIn other_name({"--tls", pki_b.root().string(), "--tls-name", "other.example"});
  Daemon no_roots(unknown_root.wss_url(), "alice");
  Daemon misnamed(other_name.wss_url(), "alice", {{"SSL_CERT_FILE", (pki_b.root() / "ca.pem").string()}});
  // Each refuses the handshake and keeps retrying; none ever gets a link.
  ASSERT_TRUE(unknown_root.wait_event(is_ev("tls_error")));
  ASSERT_TRUE(other_name.wait_event(is_ev("tls_error")));
  for (Daemon* d : {&no_roots, &misnamed}) {
    auto s = d->status();
    ASSERT_TRUE(s);
    EXPECT_NE(s->relay, "connected");
    EXPECT_FALSE(s->authenticated);
  }
  // No upgrade event within 100 ms shows the WebSocket request never went out over a refused
  // handshake.
  EXPECT_FALSE(unknown_root.wait_event(is_ev("upgrade"), 100ms));
  EXPECT_FALSE(other_name.wait_event(is_ev("upgrade"), 100ms));
}

TEST(RelayLink, WhoisBetweenTwoDaemons) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  Daemon bob(relay.ws_url(), "bob");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  // bob's hello has been taken once his sign-in shows.
  ASSERT_TRUE(relay.wait_event(envelope_of("hello", "bob")));

  auto found = alice.whois("bob");
  ASSERT_TRUE(found) << alice.proc->err();
  EXPECT_TRUE(found->online);
  EXPECT_EQ(found->peer_key, bob.peer_key_hex());
  EXPECT_EQ(found->device_keys, std::vector<std::string>{bob.peer_key_hex()});

  // A nick that never signed in still gets an answer, not an error: offline, last_seen 0 and no
  // peer key.
  auto carol = alice.whois("carol");
  ASSERT_TRUE(carol);
  EXPECT_FALSE(carol->online);
  EXPECT_EQ(carol->last_seen, 0);
  EXPECT_FALSE(carol->peer_key);
}

TEST(RelayLink, ComesBackAfterTheRelayRestartsAndResendsOnlyWhatWasNotAnswered) {
  // Held in an optional so the relay can be destroyed and built again while the daemon keeps
  // running.
  std::optional<StandIn> relay;
  relay.emplace();
  const std::uint16_t port = relay->port();
  Daemon alice(relay->ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();

  // The relay goes away; a whois asked meanwhile waits in the outbox.
  relay.reset();
  // whois blocks until answered, so it runs on another thread; the 300 ms sleep lets it be asked
  // while no relay exists.
  auto asked = std::async(std::launch::async, [&] { return alice.whois("bob"); });
  std::this_thread::sleep_for(300ms);
  relay.emplace(std::vector<std::string>{"--port", std::to_string(port)});
  ASSERT_TRUE(relay->wait_event(envelope_of("whois")));
  auto answered = asked.get();
  ASSERT_TRUE(answered) << alice.proc->err();
  EXPECT_FALSE(answered->online);  // the new relay has not met bob
  // The first envelope on the new relay is identify, so the daemon signs in again before the
  // queued whois goes out.
  auto k = kinds(relay->envelopes());
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "identify");
  ASSERT_TRUE(alice.signed_in());

  // An unanswered whois goes again on the next link, under its op id, once.
  ASSERT_TRUE(relay->control("ignore whois"));
  auto ignored = std::async(std::launch::async, [&] { return alice.whois("dave", 12s); });
  auto dave = relay->wait_event([](const Json& j) {
    return j.value("ev", "") == "envelope" && j.value("kind", "") == "whois" && j["fields"].value("nick", "") == "dave";
  });
  ASSERT_TRUE(dave);
  // The op id is kept as JSON, so the comparisons below match whatever type the daemon puts there.
  const auto dave_op = (*dave)["op"];
  // Closing the link forces a reconnect; the predicate counts envelopes carrying dave's op and
  // succeeds at the second: the first send and the resend.
  ASSERT_TRUE(relay->control("close"));
  int sent = 0;
  ASSERT_TRUE(relay->wait_event([&](const Json& j) {
    sent += j.value("ev", "") == "envelope" && j["op"] == dave_op;
    return sent == 2;
  }));
  (void)ignored.get();  // times out: the relay never answers it

  // Ops are keyed by their JSON text; every op other than dave's must appear once, so nothing
  // answered on this relay was sent again.
  std::map<std::string, int> per_op;
  int dave_count = 0;
  for (const auto& e : relay->envelopes()) {
    per_op[e["op"].dump()] += 1;
    dave_count += e["op"] == dave_op;
  }
  EXPECT_EQ(dave_count, 2);
  for (const auto& [op, n] : per_op) {
    if (op != dave_op.dump()) {
      EXPECT_EQ(n, 1) << "op " << op << " was sent again";
    }
  }
}

TEST(RelayLink, ARefusalIsAnnouncedOnceOverRepeatedAttempts) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  // Subscribed before the refusal starts, so every refusal notice reaches this client.
  auto cl = alice.client();
  ASSERT_TRUE(cl.subscribe());
  // The reason carries extra spaces; the notice expected below shows it as "too old".
  ASSERT_TRUE(relay.control("refuse 426  too old "));
  ASSERT_TRUE(relay.control("close"));
  // Two refused attempts, 5 s apart.
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  std::vector<std::string> notices;
  for (;;) {
    const auto err = alice.proc->err();
    std::size_t failed = 0;
    // Searching again from at + 1 counts each occurrence once; the loop ends at two failures and
    // reads events in 200 ms slices meanwhile.
    for (auto at = err.find("relay reconnect failed"); at != std::string::npos;
         at = err.find("relay reconnect failed", at + 1)) {
      ++failed;
    }
    if (failed >= 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << err;
    auto ev = cl.read_event(std::chrono::steady_clock::now() + 200ms);
    if (ev && *ev) {
      if (auto* s = (*ev)->get_if<tosk_protocol::wire::WireEvent::System>();
          s && s->value.code == "relay_refused_client") {
        notices.push_back(s->value.msg);
      }
    }
  }
  // After the second failure, events are drained until a 300 ms quiet spell, so a late notice from
  // that attempt would still be counted.
  for (;;) {
    auto ev = cl.read_event(std::chrono::steady_clock::now() + 300ms);
    if (!ev || !*ev) break;
    if (auto* s = (*ev)->get_if<tosk_protocol::wire::WireEvent::System>();
        s && s->value.code == "relay_refused_client") {
      notices.push_back(s->value.msg);
    }
  }
  // A single notice across two refused attempts.
  EXPECT_EQ(notices, std::vector<std::string>{
                         "WebSocket connect to relay: relay refused this client (426 Upgrade Required): too old"});
}

TEST(RelayDial, AStalledUpgradeFailsAtTheLimit) {
  StandIn relay;
  ASSERT_TRUE(relay.control("stall on"));
  boost::asio::io_context io;
  // The RelayTx starts with no link; connect attaches one to it.
  auto tx = tosk_daemon::net::relay::RelayTx::disconnected(io.get_executor());
  // The 1 s limit is what should end the dial against a relay that never completes the upgrade.
  auto dialer = tosk_daemon::net::relay::websocket_dialer(io.get_executor(), 1s);
  std::optional<std::string> failure;
  // Arguments go by value into the coroutine frame; the result comes back through a pointer to the
  // test's local, which outlives io.run_for.
  auto dial = [](std::string url, std::shared_ptr<tosk_daemon::net::relay::RelayTx> tx,
                 std::shared_ptr<tosk_daemon::net::relay::Dialer> d,
                 std::optional<std::string>* out) -> tosk_daemon::rt::Task<void> {
    auto r = co_await tosk_daemon::net::relay::connect(std::move(url), *tx, *d);
    if (!r) *out = r.error().error.message();
  };
  const auto started = std::chrono::steady_clock::now();
  // The completion handler drops any exception, which leaves failure empty, so the ASSERT below
  // fails.
  boost::asio::co_spawn(io, dial(relay.ws_url(), tx, dialer, &failure), [](std::exception_ptr) {});
  io.run_for(10s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("WebSocket connect to relay: ", 0), 0u) << *failure;
  // Well under 8 s, the stall was cut at the dial limit rather than by the 10 s run bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // The upgrade event shows the request reached the relay, so the failure came from the stalled
  // upgrade, not from connecting.
  ASSERT_TRUE(relay.wait_event(is_ev("upgrade")));
}

// The reads of a real link count the relay's answers to our pings: the
// keepalive judges a link by them.
TEST(RelayDial, AnswersToPingsAreCountedByTheReader) {
  namespace relay = tosk_daemon::net::relay;
  // Named standin so the local namespace alias relay stays usable.
  StandIn standin;
  boost::asio::io_context io;
  auto tx = relay::RelayTx::disconnected(io.get_executor());
  auto dialer = relay::websocket_dialer(io.get_executor(), 5s);
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
  auto body = [](std::string url, std::shared_ptr<relay::RelayTx> tx, std::shared_ptr<relay::Dialer> d,
                 std::optional<std::uint64_t>* before, std::optional<std::uint64_t>* after) -> tosk_daemon::rt::Task<void> {
    auto r = co_await relay::connect(std::move(url), *tx, *d);
    if (!r) co_return;
    // A shared_ptr lets the reading coroutine and this body hold the same reader.
    std::shared_ptr<relay::RelayReader> reader = std::move(*r);
    *before = reader->pongs_received();
    // Pongs are counted by the reader's reads, so this loop must run; it ends on a failed read or
    // a closed item.
    auto reading = [](std::shared_ptr<relay::RelayReader> rd) -> tosk_daemon::rt::Task<void> {
      for (;;) {
        auto item = co_await rd->read();
        if (!item || item->kind == relay::ReadItem::Kind::closed) co_return;
      }
    };
    // Spawned on the same executor, so it reads while the pings below are sent.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reading(reader), [](std::exception_ptr) {});
    for (int i = 0; i < 3; ++i) (void)co_await tx->send_ping();
    // Polls up to 500 × 10 ms = 5 s for three pongs; an empty count is read as zero.
    for (int i = 0; i < 500 && reader->pongs_received().value_or(0) < 3; ++i) {
      (void)co_await tosk_daemon::rt::sleep_for(10ms);
    }
    *after = reader->pongs_received();
    // Closing the link lets the reading loop see closed and end within io.run_for.
    reader->close();
  };
  boost::asio::co_spawn(io, body(standin.ws_url(), tx, dialer, &before, &after), [](std::exception_ptr) {});
  io.run_for(10s);
  ASSERT_TRUE(before);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, 0u);
  // Exactly 3: one per ping, none counted twice.
  EXPECT_EQ(*after, 3u);
}

}  // namespace
}  // namespace tosk_test
