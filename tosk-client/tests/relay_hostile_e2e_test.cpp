// A relay that lies: it lists a key of its own among a verified contact's
// devices and sends lines in the contact's name, pushes answers nobody asked
// for by the hundred thousand, repeats sign-in acknowledgements, and hands
// over thousands of files named alike. Real daemons at the stand-in relay;
// what the relay received is read from its event lines, what a daemon spent
// from /proc/<pid>.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "alice_and_bob.h"
#include "hostile_relay.h"
#include "tosk_config/files.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/hex.h"

namespace tosk_test::hostile_relay_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// User plus system CPU time of a process, in seconds, from /proc/<pid>/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  const auto close = all.rfind(')');
  if (close == std::string::npos) {
    ADD_FAILURE() << "no stat for " << pid;
    return 0;
  }
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 3.. follow; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many deliveries a subscribed client is told of as confirmed within
// `wait`.
std::size_t confirmations_within(tosk_ipc::IpcClient& tap, std::chrono::seconds wait) {
  std::size_t confirmed = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto ev = tap.read_event(deadline);
    if (!ev || !*ev) break;
    confirmed += (*ev)->is<WireEvent::DeliveryConfirmed>();
  }
  return confirmed;
}

std::size_t count_bundles(StandIn& relay, const std::string& nick) {
  std::size_t n = 0;
  for (const auto& e : relay.envelopes()) n += is_event(e, "envelope", "prekey_bundle", nick);
  return n;
}

TEST(HostileRelay, AVerifiedContactIsNotSealedToADeviceTheRelayAdded) {
  AliceAndBob w;
  const std::string bob_key = w.bob.peer_key_hex();
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.alice, "bob", bob_key, true));
  // The relay's own key, listed as a second device of bob's.
  const auto relay_secret = tosk_protocol::crypto::X25519Secret::generate();
  const std::string relay_key = relay_secret.public_key().to_hex();
  ASSERT_TRUE(w.relay.control("add-device bob " + relay_key));

  auto alice_events = w.alice.client();
  ASSERT_TRUE(alice_events.subscribe());
  auto sent = w.alice.dm("bob", "top secret for verified bob");
  ASSERT_TRUE(sent) << sent.error().message();

  std::set<std::string> sealed_to;
  for (const auto& e : w.relay.envelopes()) {
    if (is_event(e, "envelope", "relay_dm_to_device", "alice")) sealed_to.insert(e["fields"].value("device_key", ""));
  }
  EXPECT_EQ(sealed_to, std::set<std::string>{bob_key});

  const auto notices = system_notices(alice_events, "peer_new_device", 5s);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(relay_key.substr(0, 16)), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("tosk add bob --peer-key-hex " + relay_key), std::string::npos) << notices[0];

  // A second message: still only bob's verified device, and no second notice.
  ASSERT_TRUE(w.alice.dm("bob", "still secret"));
  std::size_t to_relay = 0;
  for (const auto& e : w.relay.envelopes()) {
    to_relay += is_event(e, "envelope", "relay_dm_to_device", "alice") &&
                e["fields"].value("device_key", "") == relay_key;
  }
  EXPECT_EQ(to_relay, 0u);
  EXPECT_TRUE(system_notices(alice_events, "peer_new_device", 2s).empty());
}

TEST(HostileRelay, RepeatedHelloAcksMintNoPrekeysAndDropNothing) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice");
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  ASSERT_TRUE(relay.prekeys_published("alice"));
  const std::size_t bundles_before = count_bundles(relay, "alice");
  const double cpu_before = cpu_seconds_of(alice.proc->pid());

  auto events = alice.client();
  ASSERT_TRUE(events.subscribe());
  ASSERT_TRUE(relay.control("flood alice 3000 hello-ack", 120s));
  drain_pushes(alice);
  const double spent = cpu_seconds_of(alice.proc->pid()) - cpu_before;
  const std::size_t bundles_after = count_bundles(relay, "alice");
  std::cout << "3000 unasked HelloAcks: " << spent << " s of daemon CPU, "
            << bundles_after - bundles_before << " prekey bundles sent\n";
  EXPECT_EQ(bundles_after, bundles_before);
  EXPECT_LT(spent, 6.0);
  EXPECT_TRUE(system_notices(events, "outbox_overflow", 2s).empty());
}

TEST(HostileRelay, UnaskedWhoisFloodKeepsMemoryBounded) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice", small_quarantine());
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  drain_pushes(alice);
  const std::size_t before = resident_kib(alice.proc->pid());
  ASSERT_TRUE(relay.control("flood alice 200000 whois", 120s));
  drain_pushes(alice);
  const std::size_t after = resident_kib(alice.proc->pid());
  std::cout << "200000 unasked whois answers: resident " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_LT(after, before + 48 * 1024);
}

// Rosters for rooms alice never joined, each naming a new member: nothing
// of them is kept or published.
TEST(HostileRelay, RostersOfRoomsNeverJoinedAreIgnored) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice", small_quarantine());
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  drain_pushes(alice);
  auto events = alice.client();
  ASSERT_TRUE(events.subscribe());
  const std::size_t before = resident_kib(alice.proc->pid());
  ASSERT_TRUE(relay.control("flood alice 60000 rendezvous", 120s));
  drain_pushes(alice);
  const std::size_t after = resident_kib(alice.proc->pid());
  std::cout << "60000 rosters of rooms never joined: resident " << before << " KiB before, " << after
            << " KiB after\n";
  EXPECT_LT(after, before + 32 * 1024);
  std::size_t rosters = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    auto ev = events.read_event(deadline);
    if (!ev || !*ev) break;
    rosters += (*ev)->is<WireEvent::Roster>();
  }
  EXPECT_EQ(rosters, 0u);
}

// Every push lists one more key for bob, a verified contact: alice is told
// of a few one by one, then how many more there were, and remembers little.
TEST(HostileRelay, AFloodOfNewDevicesForAContactGivesAFewNotices) {
  StandIn relay;
  Daemon alice(relay.ws_url(), "alice", small_quarantine());
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  const std::string bob_key = tosk_protocol::crypto::X25519Secret::generate().public_key().to_hex();
  {
    auto cl = alice.client();
    auto added = cl.request_deadline(c::ContactAdd{"bob", bob_key}, 10s);
    ASSERT_TRUE(added) << added.error().message();
  }
  drain_pushes(alice);
  // Every save replaces the file: a new inode is a rewrite.
  const auto contacts_file = alice.world.home() / "contacts.dat";
  const auto inode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t saved = inode_of(contacts_file);
  ASSERT_NE(saved, ino_t{0});
  // Read all along: a follower that falls behind loses events, and with
  // them the notices this counts.
  std::atomic<bool> done{false};
  std::vector<std::string> notices;
  auto events = alice.client();
  ASSERT_TRUE(events.subscribe());
  std::thread follower([&] {
    for (;;) {
      auto ev = events.read_event(std::chrono::steady_clock::now() + 2s);
      if (!ev) {
        if (done) return;  // a quiet spell after the flood
        continue;
      }
      if (!*ev) return;
      const auto* n = (*ev)->get_if<WireEvent::System>();
      if (n != nullptr && n->value.code == "peer_new_device") notices.push_back(n->value.msg);
    }
  });
  const std::size_t before = resident_kib(alice.proc->pid());
  ASSERT_TRUE(relay.control("flood alice 20000 devices-of bob " + bob_key, 120s));
  drain_pushes(alice);
  const std::size_t after = resident_kib(alice.proc->pid());
  done = true;
  follower.join();
  std::cout << "20000 pushes of new devices for a contact: " << notices.size() << " notices, resident " << before
            << " KiB before, " << after << " KiB after\n";
  EXPECT_GT(notices.size(), 1u);
  EXPECT_LE(notices.size(), 32u);
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices.back().find(" more "), std::string::npos) << notices.back();
  EXPECT_LT(after, before + 24 * 1024);
  auto listed = alice.client().request_deadline(c::ContactsList{}, 10s);
  ASSERT_TRUE(listed) << listed.error().message();
  const auto& contacts = listed->get_if<resp::ContactsList>()->contacts;
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].routing_key_hex, bob_key);
  EXPECT_EQ(contacts[0].verified_key_hex, bob_key);
  EXPECT_EQ(inode_of(contacts_file), saved) << "contacts.dat rewritten";
  alice.proc->drain();
  EXPECT_EQ(alice.proc->err().find("peer key changed"), std::string::npos);
}

// The relay offers every DM bob was sent once more, under new mailbox ids,
// after he restarted (when a guard held in memory only is empty). With the
// grant withheld the envelope needs no one-time key, so it would open again.
TEST(HostileRelay, ADmReplayedAfterARestartIsKeptOnce) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.control("withhold-grants on"));
  auto sent = w.alice.dm("bob", "said once");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(w.relay.wait_event([](const Json& j) { return is_event(j, "sent", "RelayDmRecv", "bob"); }));
  drain_pushes(w.bob);

  w.stop_bob();
  ASSERT_TRUE(w.relay.control("replay-dms bob"));
  w.start_bob();
  ASSERT_TRUE(w.relay.wait_event([](const Json& j) { return is_event(j, "sent", "MailboxItem", "bob"); }));
  drain_pushes(w.bob);
  w.stop_bob();
  const auto texts = w.bob_inbox_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "said once"), 1) << ::testing::PrintToString(texts);
}

// Bob verified alice. The relay lists a device of its own (R) for her and
// sends bob a sealed line from it, live, as a mailbox item and inside a room
// cast, and a line sealed by a key it never listed anywhere (S). None of
// them is hers: each key gets one notice naming it, nothing is filed in her
// conversation nor shown as hers anywhere, the mailbox item still goes, and
// her own line through the relay says it is verified.
TEST(HostileRelay, LinesAsAVerifiedContactFromAnyOtherKeyAreRefused) {
  AliceAndBob w;
  const std::string alice_key = w.alice.peer_key_hex();
  const auto bob_device = tosk_protocol::PeerKey::from_hex(w.bob.peer_key_hex());
  ASSERT_TRUE(bob_device);
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.bob, "alice", alice_key, true));
  const auto listed = tosk_protocol::crypto::X25519Secret::generate();
  const auto unlisted = tosk_protocol::crypto::X25519Secret::generate();
  ASSERT_TRUE(w.relay.control("add-device alice " + listed.public_key().to_hex()));
  namespace server = tosk_protocol::signaling::server;
  using tosk_protocol::signaling::ServerMsg;
  const auto alice = tosk_protocol::Nick::from_stored("alice");
  const auto line = [&](const tosk_protocol::crypto::X25519Secret& key, const std::string& text) {
    return sealed_by(key, "alice", "bob", *bob_device, tosk_protocol::SealedChannel::Dm, tosk_protocol::Bytes(text.begin(), text.end()));
  };
  const tosk_protocol::peer::PeerMessage chat(tosk_protocol::peer::msg::Chat{
      tosk_protocol::peer::WireRoom(tosk_protocol::peer::wire_room::Dm{}), "forged in a cast", tosk_protocol::now_ms(), 1});
  const std::vector<std::pair<std::string, ServerMsg>> lies{
      {"a live line from R", ServerMsg(server::RelayDmRecv{alice, line(listed, "forged live"), tosk_protocol::now_secs()})},
      {"a mailbox item from R",
       ServerMsg(server::MailboxItem{9001, alice, tosk_protocol::now_secs(), false,
                                     tosk_protocol::signaling::MailboxPayload(
                                         tosk_protocol::signaling::mailbox::Sealed{line(listed, "forged mailboxed")})})},
      {"a cast from R", cast_sealed_by(listed, "alice", "bob", *bob_device, chat)},
      {"a live line from S", ServerMsg(server::RelayDmRecv{alice, line(unlisted, "forged unlisted"), tosk_protocol::now_secs()})},
  };
  auto events = w.bob.client();
  ASSERT_TRUE(events.subscribe());
  for (const auto& [lie, msg] : lies) ASSERT_TRUE(w.relay.control(push_line("bob", msg))) << lie;
  drain_pushes(w.bob);
  {
    auto sent = w.alice.dm("bob", "genuine");
    ASSERT_TRUE(sent) << sent.error().message();
  }
  ASSERT_TRUE(w.relay.wait_event([](const Json& j) { return is_event(j, "envelope", "mailbox_ack", "bob"); }, 30s))
      << "the mailbox item still goes";

  std::vector<std::string> refused;
  bool genuine_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!genuine_seen) {
    auto ev = events.read_event(deadline);
    ASSERT_TRUE(ev && *ev) << "alice's own line never came";
    if (const auto* n = (*ev)->get_if<WireEvent::System>(); n != nullptr && n->value.code == "sender_key_refused") {
      refused.push_back(n->value.msg);
    }
    if (const auto* d = (*ev)->get_if<WireEvent::Dm>()) {
      EXPECT_EQ(d->value.text, "genuine") << "shown live as alice's";
      genuine_seen = d->value.text == "genuine";
    }
  }
  ASSERT_EQ(refused.size(), 2u) << ::testing::PrintToString(refused);
  EXPECT_NE(refused[0].find(listed.public_key().to_hex()), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find(unlisted.public_key().to_hex()), std::string::npos) << refused[1];

  // What the inbox, `tosk wait` and the agents' inbox tool read.
  auto read = w.bob.client().request_deadline(c::Recv{.max = 100}, 10s);
  ASSERT_TRUE(read) << read.error().message();
  const auto& messages = read->get_if<resp::Recv>()->value.messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "genuine");
  EXPECT_EQ(messages[0].convo, "@alice");
  EXPECT_EQ(messages[0].trust, "verified");
  EXPECT_EQ(messages[0].transport, "relay_sealed");
  const auto shown = run_tosk(w.bob.env, {"inbox", "@alice"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.find("forged"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("genuine"), std::string::npos) << shown.out;
}

// Acknowledgements cast through the relay by a peer in its own name, for
// messages nobody sent it: nothing was delivered, so nothing says so.
TEST(HostileRelay, CastAcknowledgementsOfNothingWaitingConfirmNothing) {
  AliceAndBob w;
  const auto bob_device = tosk_protocol::PeerKey::from_hex(w.bob.peer_key_hex());
  ASSERT_TRUE(bob_device);
  const auto mallory = tosk_protocol::crypto::X25519Secret::generate();
  auto events = w.bob.client();
  ASSERT_TRUE(events.subscribe());
  for (std::uint64_t id = 1; id <= 300; ++id) {
    ASSERT_TRUE(w.relay.control(push_line(
        "bob", cast_sealed_by(mallory, "mallory", "bob", *bob_device,
                              tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{id})))));
  }
  drain_pushes(w.bob);
  EXPECT_EQ(confirmations_within(events, 3s), 0u);
}

// Bob is no contact of alice's, so any key may speak for him; the relay
// seals an acknowledgement of alice's message to him with a key of its own,
// which the message never went to. It ends nothing: the message stays on
// disk, and nothing says it was delivered.
TEST(HostileRelay, AnAcknowledgementFromAKeyTheMessageNeverWentToEndsNothing) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  ASSERT_TRUE(w.relay.control("ignore relay_cast_to_device"));
  auto tap = w.alice.client();
  ASSERT_TRUE(tap.subscribe());
  ASSERT_TRUE(w.alice.dm("bob", "for bob's device only"));
  const auto left = outgoing_files(w.alice.world.home());
  ASSERT_EQ(left.size(), 1u);
  // Its id is its time stamp, the first 16 hex digits of its file's name.
  const std::uint64_t ts = std::stoull(left[0].filename().string().substr(0, 16), nullptr, 16);
  const auto alice_device = tosk_protocol::PeerKey::from_hex(w.alice.peer_key_hex());
  ASSERT_TRUE(alice_device);
  const auto made_up = tosk_protocol::crypto::X25519Secret::generate();
  ASSERT_TRUE(w.relay.control(push_line(
      "alice", cast_sealed_by(made_up, "bob", "alice", *alice_device,
                              tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{ts})))));
  drain_pushes(w.alice);
  EXPECT_EQ(confirmations_within(tap, 3s), 0u);
  EXPECT_EQ(outgoing_files(w.alice.world.home()), left) << "still waits for bob";
}

// A stranger, in his own name, casts acknowledgements to alice from more
// fresh keys than she keeps devices that acknowledge. She sent none of
// those keys anything, so none of them teaches her anything and her file is
// not written again; bob, her verified contact, acknowledged one of her
// relayed messages before and stays known: her next message to him is kept,
// and its copies follow until he acknowledges it.
TEST(HostileRelay, AStrangersAcknowledgementsFromFreshKeysLeaveAContactKnownToAcknowledge) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(verified_contact(w.alice, "bob", w.bob.peer_key_hex(), true));
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  const auto file = w.alice.world.home() / "acking-devices.dat";
  const auto known = tosk_config::storage::read_file(file);
  ASSERT_TRUE(known) << "alice learnt that bob acknowledges";
  const auto written_at = std::filesystem::last_write_time(file);
  const auto alice_device = tosk_protocol::PeerKey::from_hex(w.alice.peer_key_hex());
  ASSERT_TRUE(alice_device);
  constexpr std::uint64_t strangers = 1100;
  for (std::uint64_t id = 1; id <= strangers; ++id) {
    ASSERT_TRUE(w.relay.control(push_line(
        "alice", cast_sealed_by(tosk_protocol::crypto::X25519Secret::generate(), "mallory", "alice", *alice_device,
                                tosk_protocol::peer::PeerMessage(tosk_protocol::peer::msg::Ack{id})))));
  }
  drain_pushes(w.alice);
  EXPECT_EQ(std::filesystem::file_size(file), known->size()) << "no stranger's key learnt";
  EXPECT_TRUE(tosk_config::storage::read_file(file) == known) << "bob's device alone";
  EXPECT_TRUE(std::filesystem::last_write_time(file) == written_at) << "and the file not written again";

  // Bob's acknowledgements no longer reach alice: only her copies tell.
  const auto copies_to_bob = [&] {
    return w.count_events([](const Json& j) {
      return is_event(j, "envelope", "relay_dm_to_device", "alice") && j["fields"].value("to", "") == "bob";
    });
  };
  ASSERT_TRUE(w.relay.control("ignore relay_cast_to_device"));
  const std::size_t before = copies_to_bob();
  const auto r = w.alice.dm("bob", "kept after the flood");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, tosk_protocol::CmdResponse(resp::SendRelayed{1, true, true})) << tosk_protocol::to_json_text(*r);
  EXPECT_TRUE(within(30s, [&] { return copies_to_bob() >= before + 2; })) << "a copy followed the first";
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), 1u) << "kept until bob acknowledges it";
}

// Bob comes back to 3,000 messages in his mailbox, and answers each twice:
// to the relay for its item, and sealed to its sender. Neither kind of
// answer takes the room of the other or of his own messages, and none of
// them is counted as a message of his.
TEST(HostileRelay, AcknowledgingABurstOfMailCountsNoMessagesDropped) {
  AliceAndBob w;
  w.stop_bob();
  constexpr std::size_t burst = 3000;
  std::atomic<std::size_t> next{0};
  // A few senders at once: each send waits for the relay's answer, and a
  // busy machine must not make that answer late.
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k) {
    senders.emplace_back([&] {
      auto cl = w.alice.try_client();
      ASSERT_TRUE(cl);
      for (std::size_t i = next++; i < burst; i = next++) {
        auto out = cl->request_deadline(c::Send{"mail " + std::to_string(i), c::Target::peer("bob")}, 60s);
        ASSERT_TRUE(out && out->is<resp::SendMailboxed>()) << i;
      }
    });
  }
  for (auto& t : senders) t.join();
  w.bob.start();
  auto events = w.bob.client();
  ASSERT_TRUE(events.subscribe());
  ASSERT_TRUE(w.bob.signed_in()) << w.bob.proc->err();
  std::vector<std::string> drops;
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (answered < burst && std::chrono::steady_clock::now() < deadline) {
    answered = w.count_events([](const Json& j) { return is_event(j, "envelope", "relay_cast_to_device", "bob"); });
    auto ev = events.read_event(std::chrono::steady_clock::now() + 1s);
    if (ev && *ev) {
      if (const auto* n = (*ev)->get_if<WireEvent::System>(); n != nullptr && n->value.code == "outbox_overflow") {
        drops.push_back(n->value.msg);
      }
    }
  }
  EXPECT_EQ(answered, burst) << "every message answered to its sender";
  for (const auto& d : drops) EXPECT_EQ(d.find("of them were messages"), std::string::npos) << d;
  EXPECT_TRUE(drops.empty()) << ::testing::PrintToString(drops);
}

// The relay hands bob 3,000 sealed files all named alike, in three batches.
// Each is kept under a name of its own, and finding that name does not cost
// more as more are taken: the last batch takes bob's daemon no more time
// than about the first.
TEST(HostileRelay, FilesNamedAlikeCostNoMoreAsTheyPileUp) {
  StandIn relay;
  Daemon bob(relay.ws_url(), "bob");
  ASSERT_TRUE(bob.signed_in()) << bob.proc->err();
  const auto bob_device = tosk_protocol::PeerKey::from_hex(bob.peer_key_hex());
  ASSERT_TRUE(bob_device);
  const auto mallory = tosk_protocol::crypto::X25519Secret::generate();
  namespace server = tosk_protocol::signaling::server;
  using tosk_protocol::signaling::ServerMsg;
  constexpr std::size_t batch = 1000, batches = 3;
  std::vector<double> spent;
  for (std::size_t b = 0; b < batches; ++b) {
    const double cpu_before = cpu_seconds_of(bob.proc->pid());
    for (std::size_t i = 0; i < batch; ++i) {
      const std::string text = "copy " + std::to_string(b * batch + i);
      auto body = tosk_protocol::SealedFileBody::of("report.txt", tosk_protocol::Bytes(text.begin(), text.end()));
      auto box = sealed_by(mallory, "mallory", "bob", *bob_device, tosk_protocol::SealedChannel::File,
                           tosk_protocol::encode(body));
      const auto id = static_cast<std::int64_t>(b * batch + i + 1);
      ASSERT_TRUE(relay.control(push_line(
          "bob", ServerMsg(server::FileBlobItem{id, tosk_protocol::Nick::from_stored("mallory"),
                                                tosk_protocol::now_secs(), std::move(box)}))));
    }
    ASSERT_TRUE(relay.wait_event(
        [&, seen = std::size_t{0}](const Json& j) mutable {
          seen += is_event(j, "envelope", "file_blob_ack", "bob");
          return seen >= (b + 1) * batch;
        },
        300s))
        << "batch " << b;
    spent.push_back(cpu_seconds_of(bob.proc->pid()) - cpu_before);
  }
  std::cout << batches * batch << " files named alike: daemon CPU per batch of " << batch << ":";
  for (const double s : spent) std::cout << " " << s << " s";
  std::cout << "\n";
  const auto folder = bob.world.root() / "Downloads" / "tosk";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file();
  EXPECT_EQ(files, batches * batch);
  EXPECT_LT(spent.back(), 2 * spent.front() + 1.0);
}

}  // namespace
}  // namespace tosk_test::hostile_relay_e2e
