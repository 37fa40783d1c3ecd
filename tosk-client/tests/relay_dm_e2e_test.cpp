// Direct messages sealed through the stand-in relay end to end: alice's and
// bob's `tosk run` daemons, driven through the client library. What bob kept
// is read from his event stream, or from his inbox on disk once he stopped.
#include <gtest/gtest.h>

#include <set>

#include "alice_and_bob.h"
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
  EXPECT_EQ(*first, tosk_protocol::CmdResponse(resp::SendRelayed{1, true}));
  auto second = w.alice.dm("Bob", "typed with a capital");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, tosk_protocol::CmdResponse(resp::SendRelayed{1, true}));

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
  EXPECT_NE(w.bob.proc->err().find("dropping a replayed sealed DM"), std::string::npos) << w.bob.proc->err();
  const auto texts = w.bob_inbox_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "echo"), 1);
}

TEST(RelayDm, AReinstalledRecipientIsAnnouncedAndStillReached) {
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
  EXPECT_EQ(*out, tosk_protocol::CmdResponse(resp::SendRelayed{1, true}));
  ASSERT_TRUE(bob_sees.until_dm("still you?")) << w.bob.proc->err();

  std::set<std::string> codes;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(codes.contains("peer_new_device") && codes.contains("peer_key_conflict"))) {
    auto ev = alice_events.read_event(deadline);
    if (!ev || !*ev) break;
    if (const auto* n = (*ev)->get_if<WireEvent::System>()) codes.insert(n->value.code);
  }
  EXPECT_TRUE(codes.contains("peer_new_device"));
  EXPECT_TRUE(codes.contains("peer_key_conflict"));
}

TEST(RelayDm, AForgedGrantStopsTheMessage) {
  AliceAndBob w;
  ASSERT_TRUE(w.relay.control("forge-grants on"));
  auto out = w.alice.dm("bob", "never");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "prekey_grant_rejected") << out.error().message();
  EXPECT_EQ(w.count_events([](const Json& j) { return j.value("kind", "") == "relay_dm_to_device"; }), 0u);
}

// The one-time key the relay granted alice, from its event line.
std::optional<tosk_protocol::PeerKey> granted_one_time(StandIn& relay) {
  auto sent = relay.wait_event([](const Json& j) { return is_event(j, "sent", "WhoisResult", "alice"); });
  if (!sent) return std::nullopt;
  const Json& ot = (*sent)["fields"]["prekey"]["one_time"];
  if (!ot.is_string()) return std::nullopt;
  auto key = tosk_protocol::PeerKey::from_hex(ot.get<std::string>());
  if (!key) return std::nullopt;
  return *key;
}

bool pool_file_holds(const fs::path& file, const tosk_protocol::PeerKey& key) {
  std::ifstream in(file, std::ios::binary);
  tosk_protocol::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto entries = tosk_daemon::prekeys::read_one_time_file(bytes);
  EXPECT_TRUE(entries);
  if (!entries) return false;
  for (auto& e : *entries) {
    if (tosk_protocol::crypto::X25519Secret::from_bytes(std::move(e.secret)).public_key() == key) return true;
  }
  return false;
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
  const fs::path pool = w.bob.world.home() / "one-time-prekeys.dat";
  EXPECT_TRUE(pool_file_holds(pool, *key));

  w.start_bob();
  const std::int64_t id = boxed->id;
  ASSERT_TRUE(w.relay.wait_event([&](const Json& j) {
    return is_event(j, "envelope", "mailbox_ack", "bob") && j["fields"].value("id", std::int64_t{-1}) == id;
  })) << w.bob.proc->err();
  // The key leaves once the relay has taken the acknowledgement.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (pool_file_holds(pool, *key) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pool_file_holds(pool, *key)) << "the used key left the file";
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

}  // namespace
}  // namespace tosk_test::dm_e2e
