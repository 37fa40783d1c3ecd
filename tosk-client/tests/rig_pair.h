// Two daemons in the NAT rig for tunnel tests: alice behind router a, bob
// behind router b, the stand-in relay on the rig's internet, each with the
// other as a contact unless told otherwise; and a tap on one daemon's live
// events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nat_rig.h"
#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_daemon/inbox/record_store.h"

namespace tosk_test {

using tosk_protocol::wire::WireEvent;

// One daemon's live events, read until one matches.
struct EventTap {
  explicit EventTap(Daemon& d) : cl(d.client()) { EXPECT_TRUE(cl.subscribe()); }
  std::optional<WireEvent> until(const std::function<bool(const WireEvent&)>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto ev = cl.read_event(deadline);
      if (!ev || !*ev) return std::nullopt;
      if (pred(**ev)) return **ev;
    }
  }
  std::optional<WireEvent> notice(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) {
    return until(
        [&](const WireEvent& e) {
          const auto* s = e.get_if<WireEvent::System>();
          return s != nullptr && s->value.msg.find(text) != std::string::npos;
        },
        limit);
  }
  bool dm(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) {
    return bool(until(
        [&](const WireEvent& e) {
          const auto* d = e.get_if<WireEvent::Dm>();
          return d != nullptr && d->value.text == text;
        },
        limit));
  }
  tosk_ipc::IpcClient cl;
};

// Every UDP datagram in and out of the host `name` of the rig is dropped;
// its TCP link to the relay stays up.
inline void drop_udp(NatRig& rig, const std::string& name) {
  const std::string rules =
      "table inet tkdrop { chain in { type filter hook input priority -10; meta l4proto udp drop; }; "
      "chain out { type filter hook output priority -10; meta l4proto udp drop; }; }";
  auto [rc, out] = run_shell("echo '" + rules + "' | ip netns exec " + rig.ns(name) + " nft -f -");
  ASSERT_EQ(rc, 0) << out;
}

// Alice in ha, bob in hb, the stand-in relay on the rig's internet; alice
// has bob as a contact with his key unless `alice_knows_bob` is false, and
// bob her unless `bob_knows_alice` is false. Bob's daemon cannot open
// datagram sockets when `bob_udp` is false.
struct RigPair {
  explicit RigPair(NatRig& rig, bool bob_knows_alice = true, std::map<std::string, std::string> alice_extra = {},
                   bool alice_knows_bob = true, bool bob_udp = true)
      : relay({"--listen", NatRig::relay_ip}, {"/usr/sbin/ip", "netns", "exec", rig.ns("inet")}),
        url("ws://" + std::string(NatRig::relay_ip) + ":" + std::to_string(relay.port()) + "/ws"),
        alice(url, "alice", with(env(), std::move(alice_extra)), Placement{rig.ns("ha"), true}),
        bob(url, "bob", env(), Placement{rig.ns("hb"), bob_udp}) {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    EXPECT_TRUE(bob.signed_in()) << bob.proc->err();
    EXPECT_TRUE(relay.prekeys_published("bob"));
    if (alice_knows_bob) add_contact(alice, "bob", bob.peer_key_hex());
    if (bob_knows_alice) add_contact(bob, "alice", alice.peer_key_hex());
  }
  static std::map<std::string, std::string> env() {
    return {{"TOSK_STUN_SERVERS", NatRig::stun_servers}, {"TOSK_LOG", "debug"}};
  }
  static std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                                 std::map<std::string, std::string> extra) {
    for (auto& [k, v] : extra) base[k] = std::move(v);
    return base;
  }
  static void add_contact(Daemon& d, const std::string& nick, const std::string& key) {
    auto cl = d.client();
    auto r = cl.request_deadline(tosk_protocol::cmd::ContactAdd{nick, key}, std::chrono::seconds(10));
    EXPECT_TRUE(r) << r.error().message();
  }
  // Bob's kept direct messages with `text` (bob must be stopped).
  std::vector<tosk_protocol::InboxRecord> bob_kept(const std::string& text) {
    std::vector<tosk_protocol::InboxRecord> out;
    auto store = tosk_daemon::inbox::InboxStore::open(bob.world.home() / "inbox", "bob");
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return out;
    for (auto& r : (*store)->read_after(0, 100000)) {
      const auto* dm = r.event.get_if<WireEvent::Dm>();
      if (dm != nullptr && dm->value.text == text) out.push_back(std::move(r));
    }
    return out;
  }
  void stop_bob() {
    bob.proc->signal(SIGTERM);
    EXPECT_TRUE(bob.proc->wait_exit(std::chrono::seconds(20)));
  }
  // Bob (stopped) kept each text once, arrived by `how`.
  void expect_kept_once(const std::vector<std::pair<std::string, tosk_protocol::TransportKind>>& texts) {
    for (const auto& [text, how] : texts) {
      const auto kept = bob_kept(text);
      ASSERT_EQ(kept.size(), 1u) << text;
      EXPECT_EQ(kept[0].prov.transport, how) << text;
    }
  }

  StandIn relay;
  std::string url;
  Daemon alice;
  Daemon bob;
};

inline std::optional<tosk_protocol::resp::SendResult> send_result(const tosk_protocol::Result<tosk_protocol::CmdResponse>& r) {
  if (!r) return std::nullopt;
  const auto* s = r->get_if<tosk_protocol::resp::SendResult>();
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Whether the send was answered as waiting for a tunnel.
inline bool waits_for_tunnel(const tosk_protocol::Result<tosk_protocol::CmdResponse>& r) {
  const auto s = send_result(r);
  return s && s->queued;
}

// Alice and bob talk over a tunnel, as two users' daemons first do: bob has
// alice's first message over it, and the second is answered delivered once
// his acknowledgement is in. Nothing goes through the relay by design.
inline void bring_tunnel_up(RigPair& w) {
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(w.alice.dm("bob", "tunnel first"));
  ASSERT_TRUE(bob_sees.dm("tunnel first")) << w.alice.proc->err() << w.bob.proc->err();
  const auto live = send_result(w.alice.dm("bob", "over the live tunnel"));
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->queued) << "delivered over the tunnel: bob's acknowledgement came at once";
  ASSERT_TRUE(bob_sees.dm("over the live tunnel"));
}

}  // namespace tosk_test
