// Alice's and bob's `tosk run` daemons signed in at one stand-in relay, bob's
// prekeys published there; bob can be stopped and started again. Shared by
// the end-to-end tests of sealed traffic.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_daemon/inbox/record_store.h"

namespace tosk_test {

inline bool is_event(const nlohmann::json& j, const std::string& ev, const std::string& kind, const std::string& nick) {
  return j.value("ev", "") == ev && j.value("kind", "") == kind && j.value("nick", "") == nick;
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
  // Every direct message in bob's inbox on disk (bob must be stopped).
  std::vector<tosk_protocol::InboxRecord> bob_inbox() {
    auto store = tosk_daemon::inbox::InboxStore::open(bob.world.home() / "inbox", "bob");
    EXPECT_TRUE(store) << store.error().message();
    std::vector<tosk_protocol::InboxRecord> out;
    if (!store) return out;
    for (auto& r : (*store)->read_after(0, 100000)) {
      if (r.event.is<tosk_protocol::wire::WireEvent::Dm>()) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> bob_inbox_texts() {
    std::vector<std::string> out;
    for (const auto& r : bob_inbox()) out.push_back(r.event.get_if<tosk_protocol::wire::WireEvent::Dm>()->value.text);
    return out;
  }
  std::size_t count_events(const std::function<bool(const nlohmann::json&)>& pred) {
    std::size_t n = 0;
    for (const auto& e : relay.events()) n += pred(e);
    return n;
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
