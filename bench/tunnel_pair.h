// Two `tosk run` daemons for the tunnel benchmarks, in a network namespace
// made for the run: loopback and a veth pair with 192.0.2.1/24 and the
// default route on one end, so both daemons find 192.0.2.1 as their address
// and their traffic is local delivery; the stand-in relay listens there too.
// Nothing leaves the namespace. Needs root and iproute2.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "relay_daemon.h"
#include "standin_process.h"

namespace tosk_bench {

inline constexpr const char* host_ip = "192.0.2.1";

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The run's network namespace, made on first use and removed at exit.
class Netns {
 public:
  Netns() : name_("tb" + std::to_string(::getpid() % 100000)) {
    sh("ip netns del " + name_);
    const std::string in = "ip -n " + name_ + " ";
    ok_ = sh("ip netns add " + name_) && sh(in + "link set lo up") &&
          sh(in + "link add t0 type veth peer name t1") && sh(in + "addr add " + host_ip + "/24 dev t0") &&
          sh(in + "link set t0 up") && sh(in + "link set t1 up") &&
          sh(in + "route add default via 192.0.2.254 dev t0");
  }
  ~Netns() { sh("ip netns del " + name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has entered the namespace: sockets made
  // there stay in it whichever thread uses them later.
  template <class F>
  bool inside(F fn) const {
    bool entered = false;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

inline Netns& netns() {
  static Netns ns;
  return ns;
}

// One daemon's live events.
struct Tap {
  explicit Tap(tosk_test::Daemon& d) : cl(d.client()) { ok = cl.subscribe().has_value(); }
  // The next event, or none when nothing came for a minute.
  std::optional<tosk_protocol::wire::WireEvent> next() {
    auto ev = cl.read_event(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!ev || !*ev) return std::nullopt;
    return std::move(**ev);
  }
  tosk_ipc::IpcClient cl;
  bool ok = false;
};

// Alice and bob in the namespace, contacts of each other, signed in to the
// stand-in there, with a live tunnel between them.
struct Pair {
  Pair()
      : relay({"--listen", host_ip}, {"/usr/sbin/ip", "netns", "exec", netns().name()}),
        url("ws://" + std::string(host_ip) + ":" + std::to_string(relay.port()) + "/ws"),
        alice(url, "alice", env(), tosk_test::Placement{netns().name(), true}),
        bob(url, "bob", env(), tosk_test::Placement{netns().name(), true}) {}

  static std::map<std::string, std::string> env() { return {{"TOSK_STUN_SERVERS", ""}, {"TOSK_LOG", "warn"}}; }

  // Empty when ready, else what failed.
  std::string start() {
    if (!alice.signed_in() || !bob.signed_in()) return "the daemons did not sign in";
    if (!relay.prekeys_published("bob")) return "bob published no prekeys";
    for (auto [d, nick, key] : {std::tuple{&alice, "bob", bob.peer_key_hex()},
                                std::tuple{&bob, "alice", alice.peer_key_hex()}}) {
      auto cl = d->client();
      auto r = cl.request_deadline(tosk_protocol::cmd::ContactAdd{nick, key}, std::chrono::seconds(10));
      if (!r) return "contact add failed: " + r.error().message();
    }
    // The first message opens the tunnel the files then take.
    Tap bob_sees(bob);
    if (!bob_sees.ok) return "cannot subscribe to bob";
    const auto sent = alice.dm("bob", "tunnel first");
    if (!sent) return "the first message failed: " + sent.error().message();
    for (;;) {
      auto ev = bob_sees.next();
      if (!ev) return "bob never got the first message";
      if (const auto* dm = ev->get_if<tosk_protocol::wire::WireEvent::Dm>(); dm != nullptr && dm->value.text == "tunnel first") break;
    }
    return "";
  }

  tosk_test::StandIn relay;
  std::string url;
  tosk_test::Daemon alice;
  tosk_test::Daemon bob;
};

}  // namespace tosk_bench
