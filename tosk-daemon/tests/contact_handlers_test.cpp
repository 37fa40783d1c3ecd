// The address book commands through the dispatcher, against a daemon state
// in a temporary home; what they queue for the relay is read back from the
// outbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "relay_capture.h"
#include "response_of.h"
#include "state_fixture.h"
#include "tosk_config/contacts.h"
#include "tosk_config/paths.h"
#include "tosk_daemon/dispatch/dispatch.h"
#include "tosk_daemon/handlers/contacts.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::handlers {
namespace {

using tosk_config::contacts::Contact;
using tosk_protocol::signaling::ClientMsg;
namespace resp = tosk_protocol::resp;
namespace ccmd = tosk_protocol::cmd;

// Two peer keys of 64 hex digits; key_a begins with abcdef01, the prefix the verify cases match
// against, and key_b differs from it at the first digit.
const std::string key_a = "abcdef01" + std::string(56, '2');
const std::string key_b = std::string(64, '3');

// Sends contact commands through dispatch as a trusted caller and reads back what they saved to
// disk and queued for the relay.
class ContactHandlers : public state::testing::StateFixture {
 protected:
  // Runs one command to completion on the fixture's executor; if no outcome was set, it returns a
  // CmdErr with code "test" so the check fails.
  dispatch::Outcome call(ccmd::Cmd cmd) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor) -> rt::Task<void> {
      out = co_await dispatch::run_command(st, caller::CallerCtx::trusted(), cmd);
    });
    return out.value_or(std::unexpected(cmd::CmdErr("test", "no outcome")));
  }
  template <class R>
  R answer(ccmd::Cmd cmd) {
    return tosk_test::response_of<R>(call(std::move(cmd)));
  }
  // What the outbox writes to the relay, decoded.
  std::vector<ClientMsg> sent_to_relay() {
    std::vector<ClientMsg> out;
    run([&](rt::Executor) -> rt::Task<void> {
      // Each frame written for the relay is unframed and decoded as a ClientEnvelope, keeping only
      // its msg; frames are drained, so a later call sees only newer ones.
      for (const auto& f : co_await tosk_test::drain_written(st)) {
        auto payload = tosk_protocol::compress::unframe(f);
        out.push_back(tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload)->msg);
      }
    });
    return out;
  }
  // Reloads contacts from the file, so checks see what was persisted rather than what is in
  // memory.
  tosk_config::contacts::Contacts on_disk() { return tosk_config::contacts::load(home.env()); }
};

TEST_F(ContactHandlers, AddingAnUnseenNickSavesItWithoutKeysAndAsksTheRelay) {
  make_state();
  // " Bob " is trimmed and lower-cased to "bob"; with no key known the reply carries none and
  // false, the entry is saved empty, and a Whois asks the relay.
  auto out = answer<resp::ContactAdded>(ccmd::ContactAdd{" Bob ", std::nullopt});
  EXPECT_EQ(out, (resp::ContactAdded{"bob", std::nullopt, false})) << "a valid nick is normalised";
  ASSERT_EQ(on_disk().count("bob"), 1u);
  EXPECT_EQ(on_disk().at("bob"), Contact{});
  const auto sent = sent_to_relay();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ClientMsg(tosk_protocol::signaling::client::Whois{"bob"}));

  // Not a nick: kept as typed, and nobody is asked.
  auto odd = answer<resp::ContactAdded>(ccmd::ContactAdd{"not a nick!", std::nullopt});
  // A string that is not a valid nick is stored as typed, and with no nick to look up no Whois is
  // queued.
  EXPECT_EQ(odd.added, "not a nick!");
  EXPECT_TRUE(sent_to_relay().empty());
}

// Any caller allowed to write contacts can add them: a name is bounded and
// so is the list, each refused with its code and nothing kept, while a
// contact already there still changes.
TEST_F(ContactHandlers, AddKeepsTheListBoundedBelowWhatTheNextStartReads) {
  make_state();
  // One character over max_contact_name is refused as bad_nick before anything is stored.
  auto long_name = call(ccmd::ContactAdd{std::string(contacts::max_contact_name + 1, 'n'), std::nullopt});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().code, "bad_nick");
  EXPECT_TRUE(st->contacts.size() == 0);

  // Fills the list to one below max_contacts, so exactly one more new name fits.
  for (std::size_t i = 0; i + 1 < contacts::max_contacts; ++i) st->contacts.insert("c" + std::to_string(i), Contact{});
  // A name of exactly max_contact_name is accepted and fills the list.
  EXPECT_TRUE(call(ccmd::ContactAdd{std::string(contacts::max_contact_name, 'n'), std::nullopt}));
  // With the list full a new name is refused with too_many_contacts, yet re-adding the existing c0
  // with a key still succeeds and leaves the count at max_contacts.
  auto full = call(ccmd::ContactAdd{"one too many", std::nullopt});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "too_many_contacts");
  EXPECT_FALSE(st->contacts.contains("one too many"));
  EXPECT_EQ(answer<resp::ContactAdded>(ccmd::ContactAdd{"c0", key_a}), (resp::ContactAdded{"c0", key_a, true}));
  EXPECT_EQ(on_disk().size(), contacts::max_contacts);
}

TEST_F(ContactHandlers, AddTakesAnExplicitKeyAsVerifiedAndASeenKeyAsRoutingOnly) {
  make_state();
  // A key given with the add is stored as verified, and the reply reports true.
  auto explicit_key = answer<resp::ContactAdded>(ccmd::ContactAdd{"alice", key_a});
  EXPECT_EQ(explicit_key, (resp::ContactAdded{"alice", key_a, true}));
  EXPECT_EQ(on_disk().at("alice").verified_key_hex, key_a);

  // touch_peer records a key seen for carol; add takes it as the routing key only, reports false,
  // and needs no Whois.
  st->touch_peer("carol", *tosk_protocol::PeerKey::from_hex(key_b));
  auto seen = answer<resp::ContactAdded>(ccmd::ContactAdd{"carol", std::nullopt});
  EXPECT_EQ(seen, (resp::ContactAdded{"carol", key_b, false}));
  EXPECT_TRUE(sent_to_relay().empty()) << "a known key needs no whois";

  // A key that is not 64 hex digits is refused with args and no contact is created.
  auto bad = call(ccmd::ContactAdd{"dave", "abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "args");
  EXPECT_EQ(bad.error().message, "peer_key_hex must be 64 hex chars encoding 32 bytes");
  EXPECT_FALSE(st->contacts.contains("dave"));

  // A different explicit key replaces both keys.
  auto replaced = answer<resp::ContactAdded>(ccmd::ContactAdd{"alice", key_b});
  EXPECT_EQ(replaced, (resp::ContactAdded{"alice", key_b, true}));
  EXPECT_EQ(st->contacts.get("alice")->verified_key_hex, key_b);
}

TEST_F(ContactHandlers, VerifyCleansTheFingerprintAndMatchesAPrefix) {
  make_state();
  st->contacts.insert("alice", Contact{.routing_key_hex = key_a});
  struct Case {
    std::string name;
    std::string nick;
    std::string fingerprint;
    std::optional<bool> matched;  // none: refused with `code`
    std::string code;
  };
  // Upper case is folded, and colons, hyphens and blanks are dropped; a trailing ellipsis or three
  // dots marks a shortened prefix, while an ellipsis inside or a letter past f is refused. Fewer
  // than 8 hex digits is refused even when they match, and "ab:cd-ef 0" has only 7 once cleaned.
  const std::vector<Case> cases = {
      {"seven digits that match are still too short", "alice", "abcdef0", std::nullopt, "bad_fingerprint"},
      {"separators do not count", "alice", "ab:cd-ef 0", std::nullopt, "bad_fingerprint"},
      {"another prefix", "alice", "abcdef02", false, ""},
      {"longer than the key", "alice", key_a + "22", false, ""},
      {"unknown nick", "zed", "abcdef01", std::nullopt, "not_found"},
      {"another prefix, shortened", "alice", "abcdef02\u2026", false, ""},
      {"an ellipsis inside", "alice", "abcd\u2026ef01", std::nullopt, "bad_fingerprint"},
      {"a letter past f", "alice", "abcdef0g", std::nullopt, "bad_fingerprint"},
      {"upper case, colon, hyphen and blank", "Alice", "AB:CD-EF 01", true, ""},
      {"pasted shortened, as tosk shows it", "alice", "abcdef01\u2026", true, ""},
      {"shortened with three dots", "alice", "abcdef0122...", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = call(ccmd::ContactVerify{c.nick, c.fingerprint});
    if (!c.matched) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    const auto* v = out->get_if<resp::ContactVerified>();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (resp::ContactVerified{"alice", *c.matched, key_a}));
    // Every mismatching case comes before the first match, since a saved verification stays on
    // disk for the cases after it; "Alice" resolves to alice.
    EXPECT_EQ(on_disk().count("alice") == 1 && on_disk().at("alice").verified_key_hex == key_a, *c.matched)
        << "only a match is saved";
  }
  // zed has no key at all, so the not_found message tells the user to add the contact first.
  auto no_key = call(ccmd::ContactVerify{"zed", "abcdef01"});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message,
            "no key known for zed yet — run `tosk add zed` first, then verify once you have their "
            "fingerprint");
  EXPECT_EQ(call(ccmd::ContactVerify{"alice", "abcdef0"}).error().message,
            "give at least 8 hex characters — a shorter prefix is not distinctive enough to confirm anything");
  EXPECT_EQ(call(ccmd::ContactVerify{"alice", "abcd\u2026ef01"}).error().message,
            "`\u2026` is not a hex digit — a fingerprint is hex digits (0-9, a-f), as `tosk id show` prints them");
}

TEST_F(ContactHandlers, ListSortsBytewiseAndRemoveReachesEveryEntry) {
  // "bob" and "Bob" are separate entries; the list orders bytewise, so "Bob" comes before "alice"
  // and "bob".
  tosk_config::contacts::Contacts file{{"bob", Contact{.routing_key_hex = key_b}},
                                       {"Bob", Contact{}},
                                       {"alice", Contact{.routing_key_hex = key_a, .verified_key_hex = key_a}}};
  ASSERT_TRUE(tosk_config::contacts::save(file, home.env()));
  make_state();
  auto list = answer<resp::ContactsList>(ccmd::ContactsList{});
  using tosk_protocol::wire::payloads::ContactTrust;
  EXPECT_EQ(list.contacts, (std::vector<ContactTrust>{{"Bob", std::nullopt, std::nullopt},
                                                      {"alice", key_a, key_a},
                                                      {"bob", key_b, std::nullopt}}));
  auto nicks = ui::contact_nicks(*st);
  std::sort(nicks.begin(), nicks.end());
  EXPECT_EQ(nicks, (std::vector<std::string>{"Bob", "alice", "bob"}));

  // Remove first tries the normalised "bob", then the spelling as typed; a third call finds
  // neither and reports false under the normalised nick.
  EXPECT_EQ(answer<resp::ContactRemoved>(ccmd::ContactRemove{"Bob"}), (resp::ContactRemoved{"bob", true}))
      << "the normalised entry goes first";
  EXPECT_EQ(answer<resp::ContactRemoved>(ccmd::ContactRemove{"Bob"}), (resp::ContactRemoved{"Bob", true}))
      << "then the one spelled as typed is still reachable";
  EXPECT_EQ(answer<resp::ContactRemoved>(ccmd::ContactRemove{"Bob"}), (resp::ContactRemoved{"bob", false}));
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk().count("alice"), 1u);
}

// Injects a full disk: no file this process writes may grow past zero bytes.
class ContactsFileCannotGrow {
 public:
  // Sets the soft RLIMIT_FSIZE to zero so any write that grows a file fails; ignoring SIGXFSZ
  // makes that write return an error instead of ending the process. The destructor restores the
  // old limit and handler.
  ContactsFileCannotGrow() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~ContactsFileCannotGrow() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the saved limit and handler a second time.
  ContactsFileCannotGrow(const ContactsFileCannotGrow&) = delete;
  ContactsFileCannotGrow& operator=(const ContactsFileCannotGrow&) = delete;

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ContactHandlers, ChangesThatCannotBeSavedFailWithTheWriteError) {
  tosk_config::contacts::Contacts file{{"alice", Contact{.routing_key_hex = key_a}}, {"bob", Contact{}}};
  ASSERT_TRUE(tosk_config::contacts::save(file, home.env()));
  make_state();
  const std::vector<std::pair<std::string, ccmd::Cmd>> cases = {
      {"add", ccmd::ContactAdd{"carol", key_b}},
      {"remove", ccmd::ContactRemove{"bob"}},
      {"verify", ccmd::ContactVerify{"alice", "abcdef01"}},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    dispatch::Outcome out = std::unexpected(cmd::CmdErr("test", "not run"));
    {
      // The limit is lifted at the end of this block, before the checks and the next case run.
      ContactsFileCannotGrow full;
      out = call(command);
    }
    ASSERT_FALSE(out);
    // Each change fails with persist_failed, and its message names the write of the contacts file.
    EXPECT_EQ(out.error().code, "persist_failed");
    EXPECT_NE(out.error().message.find("could not save contacts: write " +
                                       tosk_config::storage::contacts_path(home.env()).string()),
              std::string::npos)
        << out.error().message;
    // The failed save leaves the contacts file as it was before the command.
    EXPECT_EQ(on_disk(), file) << "the file keeps what it held";
  }
}

}  // namespace
}  // namespace tosk_daemon::handlers
