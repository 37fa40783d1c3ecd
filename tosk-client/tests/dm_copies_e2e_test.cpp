// The copies of a relayed direct message, with real daemons at the stand-in
// relay: a copy counts only once the relay took it, so a refused one keeps
// the message and goes again; a recipient that never acknowledges (the
// relay plays one) sees each message once and spends one one-time key on
// it; a copy is the same envelope every time, which our
// own recipient acknowledges again without opening; and relaying turned off
// stops the copies at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alice_and_bob.h"

namespace tosk_test::dm_copies {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace resp = tosk_protocol::resp;

// The sealed envelopes alice handed the relay for `to`, as its log shows
// them, in order.
std::vector<std::string> copies_to(StandIn& relay, const std::string& to) {
  std::vector<std::string> out;
  for (const auto& e : relay.envelopes()) {
    if (is_event(e, "envelope", "relay_dm_to_device", "alice") && e["fields"].value("to", "") == to) {
      out.push_back(e["fields"]["sealed"].dump());
    }
  }
  return out;
}

// What `tosk wait` shows alice now.
std::string alice_told(AliceAndBob& w) { return run_tosk(w.alice.env, {"wait", "--wait", "2"}).out; }

// Bob's daemon is stopped while alice's messages are pushed to it (it takes
// nothing, and the relay still has it online), then killed: alice's next
// copies go to his mailbox, which is full, and the relay refuses them, in
// either of its ways. She keeps every message, tells the user what the relay
// said in the conversation, and sends them again on the backoff; once bob is
// back, each is in his inbox once and her outgoing folder empties.
class RefusedCopies : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedCopies, ARefusedCopyKeepsTheMessageAndGoesAgain) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  ASSERT_TRUE(w.relay.control(std::string("mailbox-cap 0 ") + GetParam()));
  w.bob.proc->signal(SIGSTOP);
  const std::vector<std::string> texts{"refused 1", "refused 2", "refused 3"};
  for (const auto& t : texts) {
    const auto r = w.alice.dm("bob", t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tosk_protocol::CmdResponse(resp::SendRelayed{1, true, true})) << tosk_protocol::to_json_text(*r);
  }
  w.bob.proc->signal(SIGKILL);
  ASSERT_TRUE(w.bob.proc->wait_exit(20s));
  const auto refusals = [&] {
    return w.count_events([](const Json& j) {
      if (j.value("ev", "") != "sent" || j.value("nick", "") != "alice") return false;
      const std::string kind = j.value("kind", "");
      return kind == "Error" || (kind == "OpResult" && !j["fields"]["error"].is_null());
    });
  };
  ASSERT_TRUE(within(30s, [&] { return refusals() >= texts.size(); })) << "the relay refused the copies";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), texts.size()) << "kept: the relay did not take them";
  const std::string told = alice_told(w);
  EXPECT_NE(told.find("the relay refused your message to bob"), std::string::npos) << told;

  ASSERT_TRUE(w.relay.control("mailbox-cap off"));
  w.bob.restart();
  EXPECT_TRUE(within(90s, [&] { return outgoing_files(w.alice.world.home()).empty(); }))
      << "acknowledged once bob was back\n"
      << w.alice.proc->err();
  w.stop_bob();
  const auto kept = w.bob_inbox_texts();
  for (const auto& t : texts) EXPECT_EQ(std::count(kept.begin(), kept.end(), t), 1) << t;
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedCopies, ::testing::Values("bare", "op"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param) == "bare" ? "ByAnErrorNamingNothing" : "ByTheOperationsResult";
                         });

// The relay plays carol's device itself: it opens every relayed message,
// spending the one-time key it names whether or not it opens, drops a
// replay by its nonce only after opening, shows what opened, and never
// acknowledges. Alice's messages go to it once each, also across
// her restart: each is shown once and costs it one key, and nothing of them
// is left at alice to be sent again or given up on later.
TEST(DmCopies, ARecipientThatNeverAcknowledgesSeesEachMessageOnce) {
  StandIn relay;
  ASSERT_TRUE(relay.control("play-device carol"));
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  const std::vector<std::string> texts{"never answered 1", "never answered 2", "never answered 3"};
  for (const auto& t : texts) {
    const auto r = alice.dm("carol", t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tosk_protocol::CmdResponse(resp::SendRelayed{1, true, false})) << "relayed once, not kept";
  }
  EXPECT_TRUE(within(10s, [&] { return outgoing_files(alice.world.home()).empty(); })) << "the relay took them";
  // Past two points of the backoff, then a restart, whose resend sends
  // whatever is left on disk.
  std::this_thread::sleep_for(35s);
  alice.stop();
  alice.restart();
  std::this_thread::sleep_for(5s);

  std::map<std::string, int> shown;
  std::size_t keys_spent = 0;
  std::size_t opened = 0;
  for (const auto& e : relay.events()) {
    if (e.value("ev", "") != "played") continue;
    ++opened;
    keys_spent += e.value("one_time_spent", false);
    if (e.value("outcome", "") == "shown") ++shown[e.value("text", "")];
  }
  for (const auto& t : texts) EXPECT_EQ(shown[t], 1) << t;
  EXPECT_EQ(opened, texts.size()) << "no copy after the first";
  EXPECT_EQ(keys_spent, texts.size()) << "one one-time key per message";
  EXPECT_EQ(copies_to(relay, "carol").size(), texts.size());
  const std::string told = run_tosk(alice.env, {"wait", "--wait", "2"}).out;
  EXPECT_EQ(told.find("never acknowledged"), std::string::npos) << told;
}

// Bob's acknowledgement of the first copy is lost (the relay drops it). The
// next copy is the same envelope: bob knows it for one he filed without
// opening it again (its one-time key is spent) and acknowledges it again;
// alice's message ends, and bob keeps it once.
TEST(DmCopies, ALostAcknowledgementIsGivenAgainForTheSameEnvelope) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  const std::size_t before = copies_to(w.relay, "bob").size();
  ASSERT_TRUE(w.relay.control("ignore relay_cast_to_device"));
  auto tap = w.alice.client();
  ASSERT_TRUE(tap.subscribe());
  ASSERT_TRUE(w.alice.dm("bob", "acknowledged twice"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(w.relay.control("unignore relay_cast_to_device"));
  bool confirmed = false;
  const auto deadline = Clock::now() + 30s;
  while (!confirmed) {
    auto ev = tap.read_event(deadline);
    if (!ev || !*ev) break;
    confirmed = (*ev)->is<tosk_protocol::wire::WireEvent::DeliveryConfirmed>();
  }
  EXPECT_TRUE(confirmed) << w.alice.proc->err();
  EXPECT_TRUE(within(5s, [&] { return outgoing_files(w.alice.world.home()).empty(); }));
  const auto copies = copies_to(w.relay, "bob");
  ASSERT_EQ(copies.size(), before + 2) << "the first and one more";
  EXPECT_EQ(copies[before], copies[before + 1]) << "the same envelope, byte for byte";
  w.stop_bob();
  EXPECT_EQ(w.bob.proc->err().find("did not open"), std::string::npos) << w.bob.proc->err();
  const auto kept = w.bob_inbox_texts();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "acknowledged twice"), 1);
}

// Relaying turned off while a relayed message waits for its acknowledgement:
// no copy goes through the relay from then on. It stays on disk, held for the
// next tunnel, and the user is told so in the conversation.
TEST(DmCopies, TurningRelayingOffStopsTheCopiesAtOnce) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  ASSERT_TRUE(w.relay.control("ignore relay_cast_to_device"));
  ASSERT_TRUE(w.alice.dm("bob", "held when relaying stops"));
  {
    auto cl = w.alice.client();
    tosk_protocol::cmd::ConfigPatch off;
    off.dm_relay = false;
    ASSERT_TRUE(cl.request_deadline(tosk_protocol::cmd::PrefsSet{off}, 10s));
  }
  const std::size_t before = copies_to(w.relay, "bob").size();
  std::this_thread::sleep_for(40s);
  EXPECT_EQ(copies_to(w.relay, "bob").size(), before) << "no copy after the setting changed";
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), 1u) << "kept for the next tunnel";
  const std::string told = alice_told(w);
  EXPECT_NE(told.find("DM relay was turned off"), std::string::npos) << told;
}

}  // namespace
}  // namespace tosk_test::dm_copies
