// Alice's and bob's `tosk run` daemons signed in at one stand-in relay, bob's
// prekeys published there; bob can be stopped and started again. Shared by
// the end-to-end tests of sealed traffic.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_daemon/inbox/record_store.h"
#include "tosk_daemon/relay/prekey_vault.h"

namespace tosk_test {

inline bool is_event(const nlohmann::json& j, const std::string& ev, const std::string& kind, const std::string& nick) {
  return j.value("ev", "") == ev && j.value("kind", "") == kind && j.value("nick", "") == nick;
}

// Polls until `pred` holds or `limit` passes; whether it held.
template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The one-time key of the first grant the relay handed alice, from its
// event line.
inline std::optional<tosk_protocol::PeerKey> granted_one_time(StandIn& relay) {
  auto sent = relay.wait_event([](const nlohmann::json& j) { return is_event(j, "sent", "WhoisResult", "alice"); });
  if (!sent) return std::nullopt;
  const nlohmann::json& ot = (*sent)["fields"]["prekey"]["one_time"];
  if (!ot.is_string()) return std::nullopt;
  auto key = tosk_protocol::PeerKey::from_hex(ot.get<std::string>());
  if (!key) return std::nullopt;
  return *key;
}

// Whether the pool file in `home` would give `key` back at a restart.
inline bool pool_holds(const std::filesystem::path& home, const tosk_protocol::PeerKey& key) {
  auto pool = tosk_daemon::prekeys::read_one_time_pool(home);
  EXPECT_TRUE(pool);
  return pool && pool->find(key) != nullptr;
}

struct AliceAndBob {
  AliceAndBob() : alice(relay.ws_url(), "alice"), bob(relay.ws_url(), "bob") {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    EXPECT_TRUE(bob.signed_in()) << bob.proc->err();
    // Bob's prekeys must be at the relay before alice asks for a grant.
    EXPECT_TRUE(relay.prekeys_published("bob"));
  }
  void stop_bob() { bob.stop(); }
  void start_bob() { bob.restart(); }
  // Every direct message in `nick`'s inbox on disk (its daemon must be stopped).
  static std::vector<tosk_protocol::InboxRecord> inbox_of(Daemon& d, const std::string& nick) {
    auto store = tosk_daemon::inbox::InboxStore::open(d.world.home() / "inbox", nick);
    EXPECT_TRUE(store) << store.error().message();
    std::vector<tosk_protocol::InboxRecord> out;
    if (!store) return out;
    for (auto& r : (*store)->read_after(0, 100000)) {
      if (r.event.is<tosk_protocol::wire::WireEvent::Dm>()) out.push_back(std::move(r));
    }
    return out;
  }
  static std::vector<std::string> texts_of(const std::vector<tosk_protocol::InboxRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.event.get_if<tosk_protocol::wire::WireEvent::Dm>()->value.text);
    return out;
  }
  std::vector<tosk_protocol::InboxRecord> bob_inbox() { return inbox_of(bob, "bob"); }
  std::vector<std::string> bob_inbox_texts() { return texts_of(bob_inbox()); }
  std::vector<tosk_protocol::InboxRecord> alice_inbox() { return inbox_of(alice, "alice"); }
  std::size_t count_events(const std::function<bool(const nlohmann::json&)>& pred) {
    std::size_t n = 0;
    for (const auto& e : relay.events()) n += pred(e);
    return n;
  }
  // Bob's device acknowledges a relayed message, and alice learns that it
  // does: from now on what the relay pushes live to it is kept and sent
  // again until it acknowledges it. A device that never did gets one copy
  // of each message, as a recipient that does not acknowledge expects.
  void bob_acknowledges_relayed() {
    auto tap = alice.client();
    ASSERT_TRUE(tap.subscribe());
    auto r = alice.dm("bob", "a first relayed message");
    ASSERT_TRUE(r) << r.error().message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto ev = tap.read_event(deadline);
      ASSERT_TRUE(ev && *ev) << "no delivery_confirmed from bob\n" << alice.proc->err();
      if ((*ev)->is<tosk_protocol::wire::WireEvent::DeliveryConfirmed>()) return;
    }
  }

  StandIn relay;
  Daemon alice;
  Daemon bob;
};

// Carol joins them at the same relay, her prekeys published too.
struct AliceBobAndCarol : AliceAndBob {
  AliceBobAndCarol() : carol(relay.ws_url(), "carol") {
    EXPECT_TRUE(carol.signed_in()) << carol.proc->err();
    EXPECT_TRUE(relay.prekeys_published("carol"));
  }
  Daemon carol;
};

}  // namespace tosk_test
