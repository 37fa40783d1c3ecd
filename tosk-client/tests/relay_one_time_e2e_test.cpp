// A one-time key opens one message, whatever the relay answers and however
// its recipient stops: real daemons at the stand-in relay, which never
// answers bob's mailbox acknowledgement, offers the item again after his
// restart, then seals a second message to the key the first one used.
#include <gtest/gtest.h>

#include <csignal>

#include "alice_and_bob.h"

namespace tosk_test::one_time_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace resp = tosk_protocol::resp;

// How many acknowledgements of mailbox item `id` bob's daemon wrote.
std::size_t acks_of(AliceAndBob& w, std::int64_t id) {
  return w.count_events([&](const Json& j) {
    return is_event(j, "envelope", "mailbox_ack", "bob") && j["fields"].value("id", std::int64_t{-1}) == id;
  });
}

// What bob's conversation with `nick` holds once it holds anything; empty
// after 30 s.
std::vector<tosk_protocol::InboxMessage> first_of_convo(Daemon& bob, const std::string& nick) {
  std::vector<tosk_protocol::InboxMessage> out;
  (void)within(30s, [&] {
    auto cl = bob.try_client();
    if (!cl) return false;
    tosk_protocol::cmd::InboxList list;
    list.convo = "@" + nick;
    auto r = cl->request_deadline(list, 10s);
    const auto* l = r ? r->get_if<resp::InboxList>() : nullptr;
    if (l != nullptr) out = l->messages;
    return !out.empty();
  });
  return out;
}

enum class Stop { term, kill, silent_relay };

struct Case {
  const char* name;
  Stop stop;
};

// Bob files a mailboxed message sealed to one of his one-time keys, and is
// stopped while the relay has said nothing of his acknowledgement: at once
// by SIGTERM or SIGKILL, or by SIGTERM after longer than any wait for the
// relay. The key leaves his pool file once the message is kept; after the
// restart the item offered again is acknowledged unopened, and a second
// envelope sealed to that key does not open.
TEST(RelayOneTime, AKeyThatOpenedAKeptMessageNeverOpensAnother) {
  const Case cases[] = {
      {"SIGTERM before the relay's answer", Stop::term},
      {"SIGKILL before the relay's answer", Stop::kill},
      {"a relay silent about acknowledgements", Stop::silent_relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AliceAndBob w;
    ASSERT_TRUE(w.relay.control("ignore mailbox_ack"));
    w.stop_bob();
    auto out = w.alice.dm("bob", "the first");
    ASSERT_TRUE(out) << out.error().message();
    const auto* boxed = out->get_if<resp::SendMailboxed>();
    ASSERT_NE(boxed, nullptr);
    const std::int64_t id = boxed->id;
    const auto key = granted_one_time(w.relay);
    ASSERT_TRUE(key) << "a forward-secret grant with a one-time key";
    const auto home = w.bob.world.home();

    w.start_bob();
    // Written only once the message is kept.
    ASSERT_TRUE(within(30s, [&] { return acks_of(w, id) == 1; })) << w.bob.proc->err();
    switch (c.stop) {
      case Stop::term:
        w.stop_bob();
        break;
      case Stop::kill:
        w.bob.proc->signal(SIGKILL);
        ASSERT_TRUE(w.bob.proc->wait_exit(20s));
        break;
      case Stop::silent_relay:
        // Longer than the daemon ever waited for the relay's answer.
        EXPECT_TRUE(within(70s, [&] { return !pool_holds(home, *key); })) << "gone while the relay says nothing";
        w.stop_bob();
        break;
    }
    EXPECT_FALSE(pool_holds(home, *key)) << "the key of a kept message is off the disk";

    ASSERT_TRUE(w.relay.control("unignore mailbox_ack"));
    w.start_bob();
    ASSERT_TRUE(within(30s, [&] { return acks_of(w, id) == 2; })) << "offered again and acknowledged\n"
                                                                  << w.bob.proc->err();
    ASSERT_TRUE(w.relay.control("reuse-one-time " + key->to_hex() + " mallory sealed to a spent key"));
    const auto told = first_of_convo(w.bob, "mallory");
    ASSERT_FALSE(told.empty()) << w.bob.proc->err();
    for (const auto& m : told) EXPECT_EQ(m.text.find("sealed to a spent key"), std::string::npos) << "opened";
    EXPECT_NE(told.front().text.find("could not be opened"), std::string::npos) << told.front().text;
    w.stop_bob();
    EXPECT_EQ(w.bob_inbox_texts(), std::vector<std::string>{"the first"});
    EXPECT_FALSE(pool_holds(home, *key));
  }
}

}  // namespace
}  // namespace tosk_test::one_time_e2e
