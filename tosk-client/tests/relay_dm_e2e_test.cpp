// Direct messages sealed through the stand-in relay end to end: alice's and
// bob's `tosk run` daemons, driven through the client library. What bob kept
// is read from his event stream, or from his inbox on disk once he stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "alice_and_bob.h"
#include "file_text.h"
#include "tosk_config/contacts.h"
#include "tosk_daemon/inbox/record_store.h"
#include "tosk_daemon/relay/prekey_vault.h"
#include "tosk_protocol/hex.h"

namespace tosk_test::dm_e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// Bob's direct messages as they are published.
struct Records {
  explicit Records(Daemon& d) : cl(d.client()) { EXPECT_TRUE(cl.subscribe()); }
  // Direct messages read until one carries `text`; none at the deadline.
  std::optional<std::vector<tosk_protocol::wire::payloads::DmData>> until_dm(const std::string& text) {
    std::vector<tosk_protocol::wire::payloads::DmData> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto ev = cl.read_event(deadline);
      if (!ev || !*ev) return std::nullopt;
      const auto* dm = (*ev)->get_if<WireEvent::Dm>();
      if (dm == nullptr) continue;
      out.push_back(dm->value);
      if (dm->value.text == text) return out;
    }
  }
  tosk_ipc::IpcClient cl;
};

// Pushed live by the relay, whether or not it is kept to be sent again: a
// fresh recipient's device has not acknowledged a message of its sender's yet.
bool relayed_live(const tosk_protocol::CmdResponse& r) {
  const auto* s = r.get_if<resp::SendRelayed>();
  return s != nullptr && s->delivered == 1 && s->relayed;
}

std::size_t count_text(const std::vector<tosk_protocol::wire::payloads::DmData>& dms, const std::string& text) {
  std::size_t n = 0;
  for (const auto& d : dms) n += d.text == text;
  return n;
}

TEST(RelayDm, AnOnlineRecipientGetsEachDmOnceSealed) {
  AliceAndBob w;
  Records bob_sees(w.bob);
  auto first = w.alice.dm("bob", "hello bob");
  ASSERT_TRUE(first) << first.error().message();
  // Kept or once: bob's acknowledgement can come before the relay's answer,
  // and it teaches alice that his device acknowledges.
  EXPECT_TRUE(relayed_live(*first)) << tosk_protocol::to_json_text(*first);
  auto second = w.alice.dm("Bob", "typed with a capital");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(relayed_live(*second)) << tosk_protocol::to_json_text(*second);

  auto dms = bob_sees.until_dm("typed with a capital");
  ASSERT_TRUE(dms) << w.bob.proc->err();
  EXPECT_EQ(count_text(*dms, "hello bob"), 1u);
  for (const auto& d : *dms) EXPECT_EQ(d.from, "alice");
  EXPECT_EQ(w.count_events([](const Json& j) { return is_event(j, "envelope", "relay_dm_to_device", "alice"); }), 2u);
  w.stop_bob();
  const auto kept = w.bob_inbox();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& r : kept) EXPECT_EQ(r.prov.transport, tosk_protocol::TransportKind::relay_sealed);
}

TEST(RelayDm, ATwiceDeliveredDmIsKeptOnce) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.control("dm-twice on"));
  Records bob_sees(w.bob);
  ASSERT_TRUE(w.alice.dm("bob", "echo"));
  ASSERT_TRUE(w.alice.dm("bob", "after the echo"));
  auto recs = bob_sees.until_dm("after the echo");
  ASSERT_TRUE(recs) << w.bob.proc->err();
  EXPECT_EQ(count_text(*recs, "echo"), 1u);
  w.stop_bob();
  // The same envelope again: known for one filed and answered, never opened
  // a second time (its one-time key is spent).
  EXPECT_EQ(w.bob.proc->err().find("did not open"), std::string::npos) << w.bob.proc->err();
  const auto texts = w.bob_inbox_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "echo"), 1);
}

// Alice verified bob's first key, so his new device is not sealed to until
// she verifies that one too: the relay could have listed a key of its own.
TEST(RelayDm, AReinstalledVerifiedRecipientIsAnnouncedAndReachedOnceReverified) {
  AliceAndBob w;
  const auto first_key = w.bob.peer_key_hex();
  // Alice holds bob's first key as verified.
  w.alice.proc->signal(SIGTERM);
  ASSERT_TRUE(w.alice.proc->wait_exit(20s));
  tosk_config::contacts::Contacts book;
  book["bob"] = tosk_config::contacts::Contact{first_key, first_key, {}, std::nullopt};
  ASSERT_TRUE(tosk_config::contacts::save_to(book, w.alice.world.home() / "contacts.dat"));
  w.alice.proc.reset();
  w.alice.proc.emplace(std::vector<std::string>{exe, "run"}, w.alice.env);
  ASSERT_TRUE(w.alice.proc->wait_for_stdout("tosk daemon ready")) << w.alice.proc->err();
  ASSERT_TRUE(w.alice.signed_in());
  ASSERT_TRUE(w.alice.whois("bob"));

  // Bob reinstalls: a new identity, so a new device with its own keys.
  w.stop_bob();
  fs::remove(w.bob.world.home() / "identity.dat");
  w.start_bob();
  ASSERT_NE(w.bob.peer_key_hex(), first_key);
  ASSERT_TRUE(w.relay.prekeys_published("bob"));
  std::size_t bundles = 0;
  ASSERT_TRUE(w.relay.wait_event([&](const Json& j) {
    bundles += is_event(j, "envelope", "prekey_bundle", "bob");
    return bundles == 2;
  }));

  auto alice_events = w.alice.client();
  ASSERT_TRUE(alice_events.subscribe());
  Records bob_sees(w.bob);
  auto out = w.alice.dm("bob", "still you?");
  ASSERT_TRUE(out) << out.error().message();
  const std::string new_key = w.bob.peer_key_hex();
  for (const auto& e : w.relay.envelopes()) {
    if (!is_event(e, "envelope", "relay_dm_to_device", "alice")) continue;
    EXPECT_NE(e["fields"].value("device_key", ""), new_key);
  }

  // The new key is a new device she has not verified, and nothing else.
  std::multiset<std::string> codes;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto ev = alice_events.read_event(deadline);
    if (!ev || !*ev) break;
    if (const auto* n = (*ev)->get_if<WireEvent::System>()) codes.insert(n->value.code);
  }
  EXPECT_EQ(codes.count("peer_new_device"), 1u);
  EXPECT_EQ(codes.count("peer_key_conflict"), 0u);

  // Alice confirms the new key with bob and adds it: now it is reached.
  auto readded = w.alice.client().request_deadline(c::ContactAdd{"bob", new_key}, 10s);
  ASSERT_TRUE(readded) << readded.error().message();
  auto again = w.alice.dm("bob", "verified again");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(relayed_live(*again)) << tosk_protocol::to_json_text(*again);
  ASSERT_TRUE(bob_sees.until_dm("verified again")) << w.bob.proc->err();
}

TEST(RelayDm, AForgedGrantStopsTheMessage) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.control("forge-grants on"));
  auto out = w.alice.dm("bob", "never");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "prekey_grant_rejected") << out.error().message();
  EXPECT_EQ(w.count_events([](const Json& j) { return j.value("kind", "") == "relay_dm_to_device"; }), 0u);
}

TEST(RelayDm, AMailboxedDmOpensAfterTheRecipientRestarts) {
  AliceAndBob w;
  w.stop_bob();
  auto out = w.alice.dm("bob", "while you were away");
  ASSERT_TRUE(out) << out.error().message();
  const auto* boxed = out->get_if<resp::SendMailboxed>();
  ASSERT_NE(boxed, nullptr);
  const auto key = granted_one_time(w.relay);
  ASSERT_TRUE(key) << "a forward-secret grant with a one-time key, made before bob's restart";
  const fs::path home = w.bob.world.home();
  EXPECT_TRUE(pool_holds(home, *key));

  w.start_bob();
  const std::int64_t id = boxed->id;
  ASSERT_TRUE(w.relay.wait_event([&](const Json& j) {
    return is_event(j, "envelope", "mailbox_ack", "bob") && j["fields"].value("id", std::int64_t{-1}) == id;
  })) << w.bob.proc->err();
  // The key opened its one message: once the relay has taken the
  // acknowledgement it is gone from the file.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (pool_holds(home, *key) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(pool_holds(home, *key)) << "the used key left the pool file";
  w.stop_bob();
  EXPECT_EQ(w.bob_inbox_texts(), std::vector<std::string>{"while you were away"});

  // Acknowledged: the next start brings nothing back.
  w.start_bob();
  w.stop_bob();
  EXPECT_EQ(w.count_events([](const Json& j) { return is_event(j, "sent", "MailboxItem", "bob"); }), 1u);
  EXPECT_EQ(w.bob_inbox_texts(), std::vector<std::string>{"while you were away"});
}

TEST(RelayDm, ManyMailboxedDmsSurviveAKilledRecipientExactlyOnce) {
  AliceAndBob w;
  w.stop_bob();
  constexpr int n = 300;
  for (int i = 0; i < n; ++i) {
    auto out = w.alice.dm("bob", "dm " + std::to_string(i));
    ASSERT_TRUE(out && out->is<resp::SendMailboxed>())
        << i << " " << (out ? tosk_protocol::to_json_text(*out) : out.error().message());
  }
  w.start_bob();
  // Killed while working through them: after at least 50 acknowledgements.
  ASSERT_TRUE(w.relay.wait_event(
      [&, seen = 0](const Json& j) mutable { return is_event(j, "envelope", "mailbox_ack", "bob") && ++seen >= 50; },
      60s));
  w.bob.proc->signal(SIGKILL);
  EXPECT_TRUE(w.bob.proc->wait_exit(20s));
  w.start_bob();
  // Every item acknowledged at last.
  std::set<std::int64_t> acked;
  ASSERT_TRUE(w.relay.wait_event(
      [&](const Json& j) {
        if (is_event(j, "envelope", "mailbox_ack", "bob")) acked.insert(j["fields"].value("id", std::int64_t{0}));
        return acked.size() == static_cast<std::size_t>(n);
      },
      120s))
      << acked.size() << " acknowledged";
  w.stop_bob();
  auto texts = w.bob_inbox_texts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back("dm " + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(texts, want);
}

// Waits until nothing is on its way from `d` any more; false after `limit`.
bool outgoing_drained(Daemon& d, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outgoing_files(d.world.home()).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(RelayDm, ADmTheRelayHasNotTakenIsNotCalledSentAndOutlivesACrash) {
  AliceAndBob w;
  Records bob_sees(w.bob);
  ASSERT_TRUE(w.relay.control("ignore relay_dm_to_device"));
  auto out = w.alice.dm("bob", "kept until taken");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, tosk_protocol::CmdResponse(resp::SendRelayUnconfirmed{}))
      << "the relay never answered it: " << tosk_protocol::to_json_text(*out);
  const auto kept = outgoing_files(w.alice.world.home());
  ASSERT_EQ(kept.size(), 1u) << "on disk while the relay has not taken it";
  EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  w.alice.proc->signal(SIGKILL);
  ASSERT_TRUE(w.alice.proc->wait_exit(20s));
  ASSERT_TRUE(w.relay.control("unignore relay_dm_to_device"));
  w.alice.restart();
  auto dms = bob_sees.until_dm("kept until taken");
  ASSERT_TRUE(dms) << w.alice.proc->err();
  EXPECT_EQ(count_text(*dms, "kept until taken"), 1u);
  EXPECT_TRUE(outgoing_drained(w.alice)) << "gone once bob acknowledged it";
  w.stop_bob();
  EXPECT_EQ(w.bob_inbox_texts(), std::vector<std::string>{"kept until taken"});
}

// A waiting message whose file is damaged when the daemon comes back is
// never sent, and the user is told what was lost and where the file is:
// `tosk wait` finds it after the start, when nobody watched the events,
// also when the damage took the recipient's name with it.
TEST(RelayDm, ADamagedWaitingDmIsNotSentAndTheUserIsToldWhatWasLost) {
  struct Case {
    const char* name;
    bool at_end;  // the last byte damaged, else the first
    std::string told;
  };
  const Case cases[] = {
      {"the checksum", true, "a direct message to bob,"},
      {"the header", false, "a direct message to a recipient it no longer names,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AliceAndBob w;
    ASSERT_TRUE(w.relay.control("ignore relay_dm_to_device"));
    ASSERT_TRUE(w.alice.dm("bob", "never arrives"));
    const auto kept = outgoing_files(w.alice.world.home());
    ASSERT_EQ(kept.size(), 1u);
    w.alice.proc->signal(SIGKILL);
    ASSERT_TRUE(w.alice.proc->wait_exit(20s));
    {
      std::fstream f(kept[0], std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(c.at_end ? -1 : 0, c.at_end ? std::ios::end : std::ios::beg);
      const char was = static_cast<char>(f.get());
      f.seekp(c.at_end ? -1 : 0, c.at_end ? std::ios::end : std::ios::beg);
      f.put(static_cast<char>(was ^ 0x01));
    }
    ASSERT_TRUE(w.relay.control("unignore relay_dm_to_device"));
    const auto copies = [&] {
      return w.count_events([](const Json& j) { return is_event(j, "envelope", "relay_dm_to_device", "alice"); });
    };
    const std::size_t before = copies();
    w.alice.restart();

    const auto r = run_tosk(w.alice.env, {"wait", "--wait", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("was damaged on disk"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kept[0].string() + ".bad"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(kept[0].string() + ".bad"));
    // The past events hold it too, once, as they would a line in that
    // conversation.
    for (const auto& words : {std::vector<std::string>{"events", "--no-follow"},
                              std::vector<std::string>{"-o", "json", "events", "--no-follow"}}) {
      const auto past = run_tosk(w.alice.env, words);
      EXPECT_EQ(past.code, 0) << past.err;
      EXPECT_EQ(count_of(past.out, "was damaged on disk"), 1u) << ::testing::PrintToString(words) << past.out;
    }
    EXPECT_EQ(copies(), before) << "nothing of it went out";
    w.stop_bob();
    EXPECT_TRUE(w.bob_inbox_texts().empty());
  }
}

TEST(RelayDm, AnAcknowledgedRelayedDmLeavesNothingOnDisk) {
  AliceAndBob w;
  auto out = w.alice.dm("bob", "taken at once");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(relayed_live(*out)) << tosk_protocol::to_json_text(*out);
  EXPECT_TRUE(outgoing_drained(w.alice, 5s));
}

TEST(RelayDm, TheRelaysSuccessForAnOfflineRecipientCountsAsSent) {
  AliceAndBob w;
  ASSERT_NO_FATAL_FAILURE(w.bob_acknowledges_relayed());
  w.stop_bob();
  // The relay holds the message but says so only by its plain success.
  ASSERT_TRUE(w.relay.control("withhold-mailboxed on"));
  auto out = w.alice.dm("bob", "held without a word");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, tosk_protocol::CmdResponse(resp::SendRelayed{1, true, true})) << tosk_protocol::to_json_text(*out);
  // Pushed live or held, alice cannot tell: kept until bob's daemon says it
  // filed it.
  EXPECT_EQ(outgoing_files(w.alice.world.home()).size(), 1u);
  w.start_bob();
  ASSERT_TRUE(w.relay.wait_event([](const Json& j) { return is_event(j, "envelope", "mailbox_ack", "bob"); }))
      << w.bob.proc->err();
  EXPECT_TRUE(outgoing_drained(w.alice, 30s)) << "acknowledged by bob";
  w.stop_bob();
  const auto texts = w.bob_inbox_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "held without a word"), 1);
}

// `n` texts, each its own.
std::vector<std::string> distinct_texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("burst " + std::to_string(i));
  return out;
}

// Bob's direct messages to alice, one per text, sent `width` at a time:
// every sender has its own connection to bob's daemon and sends its next one
// as soon as the last is answered. Each answer must pass `sent`; the ones
// that did not, described.
std::vector<std::string> burst_from_bob(AliceAndBob& w, const std::vector<std::string>& texts, int width,
                                        const std::function<bool(const tosk_protocol::CmdResponse&)>& sent) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> senders;
  for (int k = 0; k < width; ++k) {
    senders.emplace_back([&] {
      auto cl = w.bob.try_client();
      if (!cl) {
        std::lock_guard lock(mu);
        failures.push_back("no connection: " + cl.error().message());
        return;
      }
      for (std::size_t i = next++; i < texts.size(); i = next++) {
        auto out = cl->request_deadline(c::Send{texts[i], c::Target::peer("alice")}, 60s);
        if (out && sent(*out)) continue;
        std::lock_guard lock(mu);
        failures.push_back(std::to_string(i) + ": " + (out ? tosk_protocol::to_json_text(*out) : out.error().message()));
      }
    });
  }
  for (auto& t : senders) t.join();
  return failures;
}

// Alice's unread count from bob, through her daemon; none when it does not answer.
std::optional<std::uint64_t> unread_from_bob(Daemon& alice) {
  auto cl = alice.try_client();
  if (!cl) return std::nullopt;
  auto out = cl->request_deadline(c::InboxList{}, 10s);
  if (!out) return std::nullopt;
  const auto* list = out->get_if<resp::InboxList>();
  if (list == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& u : list->unread) n += u.convo == "@bob" ? u.count : 0;
  return n;
}

// Polls alice's unread count until it reaches `n` or two minutes pass; the
// last count seen.
std::uint64_t await_unread(Daemon& alice, std::uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = unread_from_bob(alice).value_or(seen);
    if (seen >= n) break;
    std::this_thread::sleep_for(250ms);
  }
  return seen;
}

// Alice's inbox on disk holds one record from bob per message sent: none
// missing, none twice.
void expect_whole_burst(AliceAndBob& w, std::vector<std::string> sent) {
  const auto records = w.alice_inbox();
  for (const auto& r : records) EXPECT_EQ(r.event.get_if<WireEvent::Dm>()->value.from, "bob");
  auto texts = AliceAndBob::texts_of(records);
  std::sort(texts.begin(), texts.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(texts.size(), sent.size());
  EXPECT_EQ(texts, sent);
}

constexpr int burst_size = 120;
constexpr int burst_width = 16;

struct BurstCase {
  const char* name;
  bool alice_online;  // else she is stopped while bob sends, and started after
  bool same_text;     // every message "ok", else each its own text
};

class RelayDmBurst : public ::testing::TestWithParam<BurstCase> {};

// Live or mailboxed, all sends answered as sent: alice keeps each message
// once. The same text many times over is sent within one millisecond more
// than once, which must not make two messages one.
TEST_P(RelayDmBurst, EveryDmSentAtOnceIsKeptExactlyOnce) {
  const BurstCase& bc = GetParam();
  AliceAndBob w;
  ASSERT_TRUE(w.relay.prekeys_published("alice"));
  if (!bc.alice_online) w.alice.stop();
  const auto texts = bc.same_text ? std::vector<std::string>(burst_size, "ok") : distinct_texts(burst_size);
  const auto failures = burst_from_bob(w, texts, burst_width, [&](const tosk_protocol::CmdResponse& r) {
    return bc.alice_online ? relayed_live(r) : r.is<resp::SendMailboxed>();
  });
  ASSERT_TRUE(failures.empty()) << failures.size() << " not sent, first: " << failures.front();
  if (!bc.alice_online) {
    EXPECT_EQ(w.count_events([](const Json& j) { return is_event(j, "sent", "RelayDmMailboxed", "bob"); }),
              static_cast<std::size_t>(burst_size));
    w.alice.restart();
  }
  EXPECT_EQ(await_unread(w.alice, burst_size), static_cast<std::uint64_t>(burst_size)) << w.alice.proc->err();
  // Once the relay has gone quiet, one more count catches a copy filed twice.
  (void)w.relay.events();
  EXPECT_EQ(unread_from_bob(w.alice), static_cast<std::uint64_t>(burst_size));
  w.alice.stop();
  expect_whole_burst(w, texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayDmBurst,
                         ::testing::Values(BurstCase{"Online", true, false}, BurstCase{"OnlineSameText", true, true},
                                           BurstCase{"Mailboxed", false, false},
                                           BurstCase{"MailboxedSameText", false, true}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tosk_test::dm_e2e
