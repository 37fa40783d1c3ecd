// A relay that floods a daemon, then offers it a message it read long ago
// once more: junk casts sealed by keys made for each, or a stranger's filler
// direct messages, by the ten thousand, then every direct message a verified
// contact sent, as mailbox items with new ids. However each was sealed (no
// prekey, the signed prekey alone, a one-time prekey), none is filed again,
// none is called undecryptable, and every item goes; the flood writes a few
// log lines, not one per envelope. Real daemons at the stand-in relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "alice_and_bob.h"
#include "hostile_relay.h"

namespace tosk_test::relay_replay_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tosk_protocol::wire::WireEvent;

// The relay switch each message was sent under, and the message.
struct Sealing {
  const char* name;
  const char* switch_on;  // nullptr: a grant with a one-time prekey
  const char* switch_off;
  std::string text;
};

const std::array<Sealing, 3> sealings{{
    {"no prekey", "withhold-grants on", "withhold-grants off", "sealed to no prekey"},
    {"the signed prekey alone", "withhold-one-time on", "withhold-one-time off", "sealed to the signed prekey alone"},
    {"a one-time prekey", nullptr, nullptr, "sealed to a one-time prekey"},
}};

std::size_t warn_lines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("[WARN]"); at != std::string::npos; at = log.find("[WARN]", at + 1)) ++n;
  for (std::size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1)) ++n;
  return n;
}

// Every record of `nick`'s inbox on disk (its daemon must be stopped).
std::vector<tosk_protocol::InboxRecord> all_records(Daemon& d, const std::string& nick) {
  auto store = tosk_daemon::inbox::InboxStore::open(d.world.home() / "inbox", nick);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  return (*store)->read_after(0, 1000000);
}

// Alice, a contact bob verified, sends him one message sealed each way;
// bob reads them. Then `flood` is pushed to bob, the relay offers him every
// message alice sent once more, and bob starts again (his memory of what he
// opened comes from his files).
void replay_after_flood(const std::string& flood) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.bob, "alice", w.alice.peer_key_hex(), true));
  std::vector<std::string> texts;
  for (const auto& s : sealings) {
    SCOPED_TRACE(s.name);
    if (s.switch_on != nullptr) {
      ASSERT_TRUE(w.relay.control(s.switch_on));
    }
    auto sent = w.alice.dm("bob", s.text);
    ASSERT_TRUE(sent) << sent.error().message();
    if (s.switch_off != nullptr) {
      ASSERT_TRUE(w.relay.control(s.switch_off));
    }
    texts.push_back(s.text);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!inbox_holds_all(w.bob, texts)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "alice's messages never reached bob's inbox";
    std::this_thread::sleep_for(100ms);
  }
  const auto read = run_tosk(w.bob.env, {"inbox", "@alice"});
  ASSERT_EQ(read.code, 0) << read.err;

  const std::size_t lines_before = warn_lines(w.bob.proc->err());
  ASSERT_TRUE(w.relay.control(flood, 600s));
  drain_pushes(w.bob, 600s);
  const std::size_t flood_lines = warn_lines(w.bob.proc->err()) - lines_before;

  ASSERT_TRUE(w.relay.control("replay-dms bob"));
  w.stop_bob();
  w.start_bob();
  const bool all_went = bool(w.relay.wait_event(
      [seen = std::size_t{0}](const Json& j) mutable {
        seen += is_event(j, "envelope", "mailbox_ack", "bob");
        return seen >= sealings.size();
      },
      120s));
  drain_pushes(w.bob);
  w.stop_bob();
  std::cout << flood << ": " << flood_lines << " warning lines\n";

  EXPECT_TRUE(all_went) << "a replayed item was left at the relay";
  const auto records = all_records(w.bob, "bob");
  for (const auto& s : sealings) {
    SCOPED_TRACE(s.name);
    const auto kept = std::count_if(records.begin(), records.end(), [&](const tosk_protocol::InboxRecord& r) {
      const auto* dm = r.event.get_if<WireEvent::Dm>();
      return dm != nullptr && dm->value.text == s.text;
    });
    EXPECT_EQ(kept, 1);
  }
  for (const auto& r : records) {
    const auto* notice = r.event.get_if<WireEvent::System>();
    EXPECT_FALSE(notice != nullptr && notice->value.code == "relay_dm_undecryptable") << notice->value.msg;
  }
  EXPECT_LE(flood_lines, 64u) << w.bob.proc->err().substr(0, 4000);
}

TEST(RelayReplay, AFloodOfJunkCastsOpensNoWindowForAReplay) {
  replay_after_flood("flood bob 34000 junk-casts");
}

TEST(RelayReplay, AStrangersFillerMessagesOpenNoWindowForAReplay) {
  replay_after_flood("flood bob 20000 filler-dms mallory");
}

// Casts whose body is no peer message and direct messages whose
// forward-secret body never opens, five thousand each: a few lines, each
// saying how many like it were left out.
TEST(RelayReplay, JunkEnvelopesWriteABoundedNumberOfLines) {
  StandIn relay;
  Daemon bob(relay.ws_url(), "bob");
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  drain_pushes(bob);
  const std::size_t before = warn_lines(bob.proc->err());
  ASSERT_TRUE(relay.control("flood bob 5000 junk-casts", 300s));
  ASSERT_TRUE(relay.control("flood bob 5000 junk-dms mallory", 300s));
  drain_pushes(bob, 300s);
  const std::string log = bob.proc->err();
  const std::size_t lines = warn_lines(log) - before;
  std::cout << "10000 junk envelopes: " << lines << " warning lines\n";
  EXPECT_LE(lines, 64u) << log.substr(0, 4000);
  EXPECT_NE(log.find("left_out="), std::string::npos) << "the lines left out are not counted";
}

}  // namespace
}  // namespace tosk_test::relay_replay_e2e
