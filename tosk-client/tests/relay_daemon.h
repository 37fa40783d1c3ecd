// A `tosk run` daemon in its own temporary world, signed in to the stand-in
// relay with "tok-<nick>", and the client calls the relay tests make of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/testing/env.h"
#include "tosk_platform/identity.h"

namespace tosk_test {

inline std::map<std::string, std::string> relay_env(const World& w, const std::string& url, const std::string& token) {
  auto env = w.env();
  env["TOSK_SERVER"] = url;
  env["TOSK_INSECURE_TRANSPORT"] = "1";
  env["TOSK_RELAY_TOKEN"] = token;
  return env;
}

// The first event of kind `E` (a `WireEvent` alternative) on a subscribed
// stream, or none when `limit` runs out first.
template <class E>
std::optional<E> first_event(tosk_ipc::IpcClient& cl, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ev = cl.read_event(deadline);
    if (!ev || !*ev) return std::nullopt;
    if (const auto* e = (*ev)->template get_if<E>()) return *e;
  }
}

// Where a daemon runs: by default here, without UDP (tunnels disabled);
// a tunnel test gives a network namespace of its rig and allows UDP.
struct Placement {
  std::string netns;  // empty: this process's namespace
  bool udp = false;
};

// A daemon in its own world, signed in to the stand-in with "tok-<nick>".
struct Daemon {
  Daemon(const std::string& url, const std::string& nick, std::map<std::string, std::string> extra = {},
         Placement where = {})
      : env(relay_env(world, url, "tok-" + nick)), placement(std::move(where)) {
    for (auto& [k, v] : extra) env[k] = v;
    start();
  }

  // Starts (again) with the same world and environment.
  void start() {
    proc.reset();
    std::vector<std::string> args{exe, "run"};
    if (!placement.netns.empty()) args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", placement.netns});
    proc.emplace(args, env, Sandbox{placement.udp});
    EXPECT_TRUE(proc->wait_for_stdout("tosk daemon ready")) << proc->err();
  }

  // Stops the daemon the way a user does, waiting for it to exit.
  void stop() {
    proc->signal(SIGTERM);
    EXPECT_TRUE(proc->wait_exit(std::chrono::seconds(20)));
  }
  // Starts it again in the same world and waits until it is signed in.
  void restart() {
    start();
    EXPECT_TRUE(signed_in()) << proc->err();
  }

  auto try_client() {
    return tosk_ipc::IpcClient::open(world.socket().string(), tosk_ipc::ClientIdentity{std::nullopt, "tosk"},
                                     tosk_ipc::testing::env_of(env));
  }

  tosk_ipc::IpcClient client() {
    auto cl = try_client();
    // No client to hand back: the test stops here rather than use an empty one.
    if (!cl) throw std::runtime_error("no daemon at the socket: " + cl.error().message());
    return std::move(*cl);
  }

  std::optional<tosk_protocol::StatusResponse> status() {
    auto cl = try_client();
    if (!cl) return std::nullopt;
    auto r = cl->request_deadline(tosk_protocol::cmd::Status{}, std::chrono::seconds(5));
    if (!r) return std::nullopt;
    auto* s = r->get_if<tosk_protocol::resp::Status>();
    if (s == nullptr) return std::nullopt;
    return s->value;
  }

  // Polls until the relay link is connected and signed in, up to `limit`.
  bool signed_in(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = status();
      if (s && s->relay == "connected" && s->authenticated) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string peer_key_hex() {
    auto id = tosk_platform::identity::load_or_create_at(world.home() / "identity.dat");
    EXPECT_TRUE(id);
    return id->public_key.to_hex();
  }

  std::optional<tosk_protocol::resp::Whois> whois(const std::string& nick, std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto cl = client();
    auto r = cl.request_deadline(tosk_protocol::cmd::Whois{nick}, limit);
    if (!r) return std::nullopt;
    auto* w = r->get_if<tosk_protocol::resp::Whois>();
    if (w == nullptr) return std::nullopt;
    return *w;
  }

  // A direct message to `to`, answered within 20 s.
  tosk_protocol::Result<tosk_protocol::CmdResponse> dm(const std::string& to, const std::string& text) {
    auto cl = client();
    return cl.request_deadline(tosk_protocol::cmd::Send{text, tosk_protocol::cmd::Target::peer(to)},
                               std::chrono::seconds(20));
  }

  World world;
  std::map<std::string, std::string> env;
  Placement placement;
  std::optional<Process> proc;
};

// Whether `d`'s inbox holds every one of `texts`, asked of its daemon.
inline bool inbox_holds_all(Daemon& d, const std::vector<std::string>& texts) {
  auto cl = d.try_client();
  if (!cl) return false;
  auto r = cl->request_deadline(tosk_protocol::cmd::Recv{.cursor = 0, .max = 1000}, std::chrono::seconds(10));
  const auto* batch = r ? r->get_if<tosk_protocol::resp::Recv>() : nullptr;
  if (batch == nullptr) return false;
  return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return std::any_of(batch->value.messages.begin(), batch->value.messages.end(),
                       [&](const auto& m) { return m.text == t; });
  });
}

}  // namespace tosk_test
