// The delivery helpers without a tunnel manager: a nick nobody knows a key
// for is still reported, the same as with tunnels running.
#include <gtest/gtest.h>

#include "relay_fakes.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/transport/deliver.h"

namespace tosk_daemon::transport {
namespace {

using tosk_protocol::wire::WireEvent;

class DeliverWithoutTunnels : public state::testing::StateFixture {};

// Erin gets a routing key from a freshly made ephemeral identity, so she is a contact with a key
// while dave is in no contact list.
TEST_F(DeliverWithoutTunnels, AKeylessNickIsReportedAndAKnownOneIsNot) {
  make_state();
  tosk_config::contacts::Contact erin;
  erin.routing_key_hex = tosk_platform::identity::ephemeral().public_key.to_hex();
  st->contacts.insert("erin", erin);
  tosk_test::Published seen(*st, io.get_executor());
  tosk_test::LogCapture logs;
  // Each outcome starts as sent_live, so an unreachable result below shows the call itself set it.
  Outcome chat = sent_live, control = sent_live, known = sent_live;
  run([&](rt::Executor) -> rt::Task<void> {
    // Named arguments: g++ 12 mishandles temporaries inside co_await.
    const tosk_protocol::peer::PeerMessage m(tosk_protocol::peer::msg::Ack{1});
    const std::string dave = "dave", known_nick = "erin";
    auto chatting = deliver_chat_with(st, dave, m);
    chat = co_await std::move(chatting);
    auto controlling = deliver_control_to(st, dave, m);
    control = co_await std::move(controlling);
    auto known_chat = deliver_chat_with(st, known_nick, m);
    known = co_await std::move(known_chat);
  });
  // All three come back unreachable, erin included, since with no tunnel manager there is no
  // direct path even when the key is known.
  EXPECT_EQ(chat, unreachable);
  EXPECT_EQ(control, unreachable);
  EXPECT_EQ(known, unreachable) << "nothing goes directly without tunnels";
  const auto evs = seen.events();
  // Two deliveries to dave, chat and control, still yield exactly one no_peer_key notice and,
  // below, one log line; erin's known key yields none.
  ASSERT_EQ(tosk_test::Published::notice_codes(evs), std::vector<std::string>{"no_peer_key"});
  for (const auto& e : evs) {
    if (const auto* s = e.get_if<WireEvent::System>()) {
      EXPECT_EQ(s->value.msg, "no encryption key known for dave; can't send privately (exchange identities first)");
    }
  }
  EXPECT_EQ(logs.count("deliver: no peer key known"), 1);
}

}  // namespace
}  // namespace tosk_daemon::transport
