// What `tosk events` shows people of their direct messages' delivery, as
// real processes against real daemons: one line per confirmed message, in
// the live stream and in the past events, and none twice for a message its
// tunnel delivered while the send waited (its "dm_sent" notice says so).
// The JSON forms, the snapshot and its count stay what they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alice_and_bob.h"
#include "rig_pair.h"

namespace tosk_test::delivery_lines {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace resp = tosk_protocol::resp;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The message ids of the delivery confirmations among JSON lines, in order.
std::vector<std::uint64_t> confirmed_ids(const std::string& json_lines) {
  std::vector<std::uint64_t> ids;
  std::size_t at = 0;
  for (auto end = json_lines.find('\n'); end != std::string::npos; at = end + 1, end = json_lines.find('\n', at)) {
    const auto line = Json::parse(json_lines.substr(at, end - at), nullptr, false);
    if (line.is_discarded()) continue;
    const Json& event = line.contains("event") ? line["event"] : line;
    if (event.contains("DeliveryConfirmed")) ids.push_back(event["DeliveryConfirmed"]["msg_id"].get<std::uint64_t>());
  }
  return ids;
}

std::string delivered_line(std::uint64_t id) { return "delivered: #" + std::to_string(id) + " confirmed by bob\n"; }

// Alice's human and JSON event streams, both attached: bob writes to her
// until each shows his line.
struct Streams {
  Streams(Daemon& alice, Daemon& bob)
      : human({exe, "events"}, alice.env), json({exe, "-o", "json", "events"}, alice.env) {
    bool both = false;
    for (int i = 0; i < 60 && !both; ++i) {
      (void)bob.dm("alice", "ping " + std::to_string(i));
      both = human.wait_for_stdout("ping", 500ms) && json.wait_for_stdout("ping", 500ms);
    }
    EXPECT_TRUE(both) << human.err() << json.err();
  }
  // Waits until the JSON stream holds a confirmation of each of `ids`.
  bool confirmed(const std::set<std::uint64_t>& ids, std::chrono::seconds limit = 60s) {
    return within(limit, [&] {
      const auto seen = confirmed_ids(json.out());
      return std::all_of(ids.begin(), ids.end(), [&](auto id) { return std::count(seen.begin(), seen.end(), id) == 1; });
    });
  }
  Process human;
  Process json;
};

// Through the relay: each message bob's daemon acknowledges is one line,
// live and in the past events; nobody else counts it.
TEST(DeliveryLines, EachRelayedMessageConfirmedIsOneLineLiveAndInThePastEvents) {
  AliceAndBob w;
  Streams s(w.alice, w.bob);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) {
    auto r = w.alice.dm("bob", "relayed " + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->is<resp::SendRelayed>()) << w.alice.proc->err();
  }
  ASSERT_TRUE(within(60s, [&] { return confirmed_ids(s.json.out()).size() == 3; })) << s.json.out();
  const auto ids = confirmed_ids(s.json.out());
  for (const auto id : ids) {
    EXPECT_TRUE(s.human.wait_for_stdout(delivered_line(id))) << s.human.out();
  }
  EXPECT_EQ(count_of(s.human.out(), "delivered: #"), 3u) << s.human.out();

  const auto past = run_tosk(w.alice.env, {"events", "--no-follow"});
  EXPECT_EQ(past.code, 0) << past.err;
  for (const auto id : ids) EXPECT_EQ(count_of(past.out, delivered_line(id)), 1u) << past.out;
  const auto only_dm = run_tosk(w.alice.env, {"events", "--no-follow", "--only", "dm"});
  EXPECT_EQ(count_of(only_dm.out, "delivered: #"), 0u) << only_dm.out;
  const auto only_system = run_tosk(w.alice.env, {"events", "--no-follow", "--only", "system"});
  EXPECT_EQ(count_of(only_system.out, "delivered: #"), 3u) << only_system.out;

  // Scripts and the snapshot's readers see what they saw before.
  const auto past_json = run_tosk(w.alice.env, {"-o", "json", "events", "--no-follow"});
  EXPECT_EQ(past_json.code, 0) << past_json.err;
  EXPECT_TRUE(confirmed_ids(past_json.out).empty()) << past_json.out;
  const auto snap_json = run_tosk(w.alice.env, {"-o", "json", "snapshot"});
  EXPECT_EQ(count_of(snap_json.out, "DeliveryConfirmed"), 0u) << snap_json.out;
  const auto snap = Json::parse(snap_json.out, nullptr, false);
  ASSERT_FALSE(snap.is_discarded()) << snap_json.out;
  const auto& bobs = snap["snapshot"]["recent"]["@bob"];
  ASSERT_TRUE(bobs.is_array()) << snap_json.out;
  const auto snap_human = run_tosk(w.alice.env, {"snapshot"});
  EXPECT_NE(snap_human.out.find("  @bob  ·  " + std::to_string(bobs.size()) + " msg\n"), std::string::npos)
      << "bob's lines alone are counted\n"
      << snap_human.out;
}

// Over a tunnel: a message delivered while the send waited shows its
// "dm_sent" line only; the past events, which never show that notice, show
// its confirmation.
TEST(DeliveryLines, AMessageItsTunnelDeliveredIsToldOnce) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  bring_tunnel_up(w);
  if (HasFatalFailure()) return;
  Streams s(w.alice, w.bob);
  if (HasFatalFailure()) return;
  std::set<std::uint64_t> delivered;
  for (int i = 0; i < 3; ++i) {
    const auto r = send_result(w.alice.dm("bob", "over the tunnel " + std::to_string(i)));
    ASSERT_TRUE(r) << w.alice.proc->err();
    ASSERT_FALSE(r->queued) << "delivered over the live tunnel\n" << w.alice.proc->err();
    delivered.insert(r->msg_id);
  }
  ASSERT_TRUE(s.confirmed(delivered)) << s.json.out();
  ASSERT_TRUE(within(20s, [&] { return count_of(s.human.out(), "dm_sent: dm to bob delivered (p2p)\n") == 3; }))
      << s.human.out();
  // The line of anything after them has come, so theirs would have too.
  (void)w.bob.dm("alice", "last word");
  ASSERT_TRUE(s.human.wait_for_stdout("last word")) << s.human.out();
  for (const auto id : delivered) EXPECT_EQ(count_of(s.human.out(), delivered_line(id)), 0u) << s.human.out();

  const auto past = run_tosk(w.alice.env, {"events", "--no-follow"});
  EXPECT_EQ(past.code, 0) << past.err;
  for (const auto id : delivered) EXPECT_EQ(count_of(past.out, delivered_line(id)), 1u) << past.out;
}

}  // namespace
}  // namespace tosk_test::delivery_lines
