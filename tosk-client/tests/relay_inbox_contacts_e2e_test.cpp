// The inbox and contact commands of a real `tosk run` daemon signed in at the
// stand-in relay, driven through the client library: a contact added by nick
// learns its key from the relay's whois answer, and a waiting filtered
// receive picks the mention out of lobby chatter.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "relay_daemon.h"
#include "tosk_config/contacts.h"
#include "tosk_config/files.h"
#include "standin_process.h"
#include "tosk_ipc/testing/env.h"
#include "tosk_mcp/tosk_mcp.h"

namespace tosk_test::inbox_e2e {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

tosk_protocol::Result<tosk_protocol::CmdResponse> ask(Daemon& d, c::Cmd cmd) {
  auto cl = d.client();
  return cl.request_deadline(std::move(cmd), 30s);
}

template <class R>
std::optional<R> answer(Daemon& d, c::Cmd cmd) {
  auto out = ask(d, std::move(cmd));
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return std::nullopt;
  }
  const R* r = std::get_if<R>(&out->value);
  if (r == nullptr) return std::nullopt;
  return *r;
}

TEST(RelayContacts, AddedByNickLearnsTheKeyFromTheRelayAndVerifies) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  Daemon bob(relay.ws_url(), "bob");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  const std::string bob_key = bob.peer_key_hex();

  auto added = answer<resp::ContactAdded>(alice, c::ContactAdd{"Bob", std::nullopt});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, "bob");
  EXPECT_FALSE(added->verified);
  ASSERT_TRUE(relay.wait_event([](const nlohmann::json& j) {
    return j.value("ev", "") == "envelope" && j.value("kind", "") == "whois" && j.value("nick", "") == "alice";
  }));

  // The whois answer reaches the contact through the reactor.
  std::optional<resp::ContactsList> list;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    list = answer<resp::ContactsList>(alice, c::ContactsList{});
    if (list && list->contacts.size() == 1 && list->contacts[0].routing_key_hex == bob_key) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(list);
  ASSERT_EQ(list->contacts.size(), 1u);
  EXPECT_EQ(list->contacts[0].nick, "bob");
  ASSERT_EQ(list->contacts[0].routing_key_hex, bob_key);

  std::string upper = bob_key.substr(0, 8);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string typed = upper.substr(0, 2) + ":" + upper.substr(2, 2) + "-" + upper.substr(4, 2) + " " + upper.substr(6);
  auto verified = answer<resp::ContactVerified>(alice, c::ContactVerify{"bob", typed});
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, (resp::ContactVerified{"bob", true, bob_key}));
  list = answer<resp::ContactsList>(alice, c::ContactsList{});
  ASSERT_TRUE(list && list->contacts.size() == 1);
  EXPECT_EQ(list->contacts[0].verified_key_hex, bob_key);
}

// A contacts.dat cut short holds alice's verified bob: one `tosk add` used to
// write a file holding only carol. Now every change is refused naming the
// file and the copy kept aside, and so is a message or a file (which device
// is bob's verified one is not known), `tosk contacts` and `tosk status` say the
// list is damaged, and the file is never written over. Moved away, the list
// starts afresh.
TEST(RelayContacts, ADamagedContactListIsNeverOverwrittenAndSaysSo) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  alice.stop();
  const auto path = alice.world.home() / "contacts.dat";
  const std::string key(64, 'b');
  tosk_protocol::Bytes cut = tosk_protocol::encode(
      tosk_config::contacts::Contacts{{"bob", tosk_config::contacts::Contact{key, key, {}, std::nullopt}}});
  cut.pop_back();
  ASSERT_TRUE(tosk_config::storage::write_file(
      path, cut, tosk_config::Env::fixed(tosk_config::Env::Vars(alice.env.begin(), alice.env.end()))));
  alice.restart();
  auto bak = path;
  bak += ".bak";
  const auto small = alice.world.root() / "small.txt";
  std::ofstream(small) << "for the verified bob only";

  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"add", "carol"}, std::vector<std::string>{"remove", "bob"},
        std::vector<std::string>{"verify", "bob", "00"}, std::vector<std::string>{"contacts"},
        std::vector<std::string>{"dm", "bob", "for the verified bob only"},
        std::vector<std::string>{"send", "bob", small.string()}}) {
    SCOPED_TRACE(change[0]);
    const auto r = run_tosk(alice.env, change);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find("contacts_damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the contact list is damaged: " + path.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a copy is kept at " + bak.string()), std::string::npos) << r.err;
  }
  const auto status = run_tosk(alice.env, {"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("contacts: DAMAGED"), std::string::npos) << status.out;
  EXPECT_EQ(tosk_config::storage::read_file(path), cut);
  EXPECT_EQ(tosk_config::storage::read_file(bak), cut);

  std::filesystem::remove(path);
  const auto added = run_tosk(alice.env, {"add", "carol"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(tosk_config::contacts::load_from(path).size(), 1u);
  EXPECT_EQ(run_tosk(alice.env, {"status"}).out.find("DAMAGED"), std::string::npos);
}

TEST(RelayInbox, WaitingReceiveSkipsChatterForTheMention) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(ask(alice, c::BbsPost{"lobby", "thread one"}));
  ASSERT_TRUE(ask(alice, c::LobbyJoin{1}));

  auto waiting = std::async(std::launch::async, [&] {
    return answer<resp::Recv>(alice, c::Recv{.filter = c::RecvFilter::for_me, .wait_ms = 20000, .ack = true});
  });
  ASSERT_TRUE(relay.control("say 1 carol just chatter"));
  ASSERT_TRUE(relay.control("say 1 carol hey @alice, look"));
  auto got = waiting.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->value.messages.size(), 1u);
  const auto& m = got->value.messages[0];
  EXPECT_EQ(m.text, "hey @alice, look");
  EXPECT_EQ(m.from, "carol");
  EXPECT_EQ(m.convo, "#1");
  EXPECT_TRUE(m.mention);
  EXPECT_EQ(got->value.cursor, m.seq);

  auto convo = answer<resp::InboxList>(alice, c::InboxList{.convo = "#1"});
  ASSERT_TRUE(convo);
  EXPECT_EQ(convo->messages.size(), 2u);
  auto summary = answer<resp::InboxList>(alice, c::InboxList{});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->lines.front(), "no unread messages") << "the acknowledged mention and the chatter before it";
  auto acked = answer<resp::InboxAcked>(alice, c::InboxAck{.through_seq = 1'000'000});
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->cursor, m.seq) << "clamped to the newest record";
}

// The seqs of a tosk_inbox result's messages.
std::vector<std::uint64_t> seqs_of(const tosk_mcp::ToolResult& r) {
  std::vector<std::uint64_t> out;
  for (const auto& m : r.structured->at("messages")) out.push_back(m.at("seq").get<std::uint64_t>());
  return out;
}

std::vector<std::uint64_t> from_to(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// An agent polls its unread messages over MCP while more than a page is
// waiting: each call goes on past what the one before returned and says
// what still follows; the command line says it of a cut page too.
TEST(RelayInbox, AnAgentPollingOverMcpReadsPastAFullPageAndIsToldWhatFollows) {
  StandIn relay;
  Daemon robo(relay.ws_url(), "robo");
  Daemon bob(relay.ws_url(), "bob");
  ASSERT_TRUE(robo.signed_in()) << robo.proc->err();
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  ASSERT_TRUE(relay.prekeys_published("robo"));
  const auto send = [&](int n) {
    auto sent = bob.dm("robo", "m" + std::to_string(n));
    ASSERT_TRUE(sent) << sent.error().message();
  };
  const auto unread_for_mcp = [&] {
    std::uint64_t n = 0;
    if (auto s = answer<resp::InboxList>(robo, c::InboxList{.limit = 1, .consumer = "tosk-mcp"})) {
      for (const auto& u : s->unread) n += u.count;
    }
    return n;
  };
  const auto until_unread = [&](std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (unread_for_mcp() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return unread_for_mcp() == n;
  };
  for (int n = 1; n <= 55; ++n) send(n);
  ASSERT_TRUE(until_unread(55));

  const tosk_mcp::ToskMcp mcp(tosk_ipc::testing::env_of({{"TOSK_SOCKET", robo.world.socket().string()}}));
  auto first = mcp.call_tool("tosk_inbox", {{"unread_only", true}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(seqs_of(*first), from_to(1, 50));
  EXPECT_EQ(first->structured->value("more", 0u), 5u);
  EXPECT_EQ(first->note.value_or(""),
            "5 more unread messages follow: call tosk_inbox again to read them (each call marks what it returns as "
            "read).");

  auto second = mcp.call_tool("tosk_inbox", {{"unread_only", true}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(seqs_of(*second), from_to(51, 55));
  EXPECT_FALSE(second->note);

  send(56);
  ASSERT_TRUE(until_unread(1));
  auto third = mcp.call_tool("tosk_inbox", {{"unread_only", true}});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(seqs_of(*third), from_to(56, 56));
  EXPECT_EQ(unread_for_mcp(), 0u);

  // The user's own reading is a cursor of its own, and a cut page says so.
  const auto listed = run_tosk(robo.env, {"inbox", "@bob", "--peek"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\n[50] bob: m50\n(6 more after [50]: `tosk inbox @bob --limit 56` shows them)\n"),
            std::string::npos)
      << listed.out;
}

// An agent reads one conversation's unread messages over MCP while another
// conversation's unread message came first: each call goes on past the one
// before, `more` counts what the next call returns, and the other
// conversation's message is still unread for the agent; the user's own
// reading is untouched.
TEST(RelayInbox, AnAgentReadingOneConversationOverMcpGoesOnPastEachPage) {
  StandIn relay;
  Daemon robo(relay.ws_url(), "robo");
  Daemon bob(relay.ws_url(), "bob");
  Daemon carol(relay.ws_url(), "carol");
  ASSERT_TRUE(robo.signed_in()) << robo.proc->err();
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  ASSERT_TRUE(carol.signed_in()) << carol.proc->err();
  ASSERT_TRUE(relay.prekeys_published("robo"));
  const auto unread_of = [&](std::string consumer, std::string convo) {
    std::uint64_t n = 0;
    if (auto s = answer<resp::InboxList>(robo, c::InboxList{.limit = 1, .consumer = consumer})) {
      for (const auto& u : s->unread) {
        if (u.convo == convo) n += u.count;
      }
    }
    return n;
  };
  const auto until_unread = [&](const std::string& convo, std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (unread_of("tosk-mcp", convo) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return unread_of("tosk-mcp", convo) == n;
  };
  auto first_word = carol.dm("robo", "carol first");
  ASSERT_TRUE(first_word) << first_word.error().message();
  ASSERT_TRUE(until_unread("@carol", 1));
  for (int n = 1; n <= 58; ++n) {
    auto sent = bob.dm("robo", "m" + std::to_string(n));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  ASSERT_TRUE(until_unread("@bob", 58));

  const auto texts_of = [](const tosk_mcp::ToolResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.structured->at("messages")) out.push_back(m.at("text").get<std::string>());
    return out;
  };
  const auto bob_lines = [](int first, int last) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) out.push_back("m" + std::to_string(n));
    return out;
  };
  const tosk_mcp::ToskMcp mcp(tosk_ipc::testing::env_of({{"TOSK_SOCKET", robo.world.socket().string()}}));
  const nlohmann::json bob_unread{{"convo", "@bob"}, {"unread_only", true}};
  auto first = mcp.call_tool("tosk_inbox", bob_unread);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(texts_of(*first), bob_lines(1, 50));
  EXPECT_EQ(first->structured->value("more", 0u), 8u);
  EXPECT_EQ(first->note.value_or(""),
            "8 more unread messages in \"@bob\" follow: call tosk_inbox again with this convo and \"unread_only\": "
            "true to read them (each call marks what it returns as read).");

  auto second = mcp.call_tool("tosk_inbox", bob_unread);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(texts_of(*second), bob_lines(51, 58));
  EXPECT_FALSE(second->note);
  EXPECT_FALSE(second->structured->contains("more"));

  auto third = mcp.call_tool("tosk_inbox", bob_unread);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(texts_of(*third).empty());

  // Carol's message is still unread for the agent, and all that is.
  auto rest = mcp.call_tool("tosk_inbox", {{"unread_only", true}});
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(texts_of(*rest), std::vector<std::string>{"carol first"});
  EXPECT_FALSE(rest->note);
  EXPECT_EQ(unread_of("tosk-mcp", "@bob") + unread_of("tosk-mcp", "@carol"), 0u);

  // The user's own cursor did not move.
  EXPECT_EQ(unread_of("default", "@bob"), 58u);
  EXPECT_EQ(unread_of("default", "@carol"), 1u);
}

}  // namespace
}  // namespace tosk_test::inbox_e2e
