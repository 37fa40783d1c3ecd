// Contact, approval, claim, quiet and whois lines.
#include "tosk_cli/render/contact_lines.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tosk_cli/render/claim_lines.h"
#include "tosk_view/testing/golden.h"

namespace tosk_cli {
namespace {

using tosk_protocol::CmdResponse;
using tosk_protocol::wire::payloads::ContactTrust;
namespace resp = tosk_protocol::resp;
using Lines = std::vector<std::string>;

// The two keys share their first 63 digits, so their 8-digit prefixes print the same although the
// keys differ.
const std::string key_a(64, 'a');
const std::string key_b = std::string(63, 'a') + "b";

using tosk_view::testing::joined;

// Read from the cases, each contact is nick, routing key, pinned key. Equal keys are verified, two
// different keys are stale-pin, a pin without a routing key is unconfirmable, and no pin is
// unverified. A key shows its first 8 characters plus "…", and a shorter key is shown whole.
// Control bytes in the nick and key print as \x escapes.
TEST(ContactLine, TrustStates) {
  struct Case {
    ContactTrust contact;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {{"alice", key_a, key_a}, "alice: verified  key aaaaaaaa…"},
      {{"bob", key_a, key_b}, "bob: stale-pin  pinned aaaaaaaa…  routing aaaaaaaa…"},
      {{"carol", std::nullopt, key_a}, "carol: unconfirmable  pinned aaaaaaaa…  routing (none known)"},
      {{"dave", key_a, std::nullopt}, "dave: unverified  routing aaaaaaaa…"},
      {{"eve", std::nullopt, std::nullopt}, "eve: unverified  routing (none known)"},
      {{"fay", "abc", std::nullopt}, "fay: unverified  routing abc…"},
      {{"g\x1b[2J", "k\x1b", std::nullopt}, R"(g\x1b[2J: unverified  routing k\x1b…)"},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts::contact_line(c.contact), c.line);
}

TEST(ContactsLines, Golden) {
  // Covers an empty list, one contact and three, with "--" between the blocks in the golden file.
  std::string got = joined(contacts::contacts_lines(resp::ContactsList{})) + "--\n" +
                    joined(contacts::contacts_lines(resp::ContactsList{{{"alice", key_a, key_a}}})) + "--\n" +
                    joined(contacts::contacts_lines(
                        resp::ContactsList{{{"bob", key_a, key_b}, {"cat", key_b, key_a}, {"dan", key_a, key_a}}}));
  tosk_view::testing::expect_golden("contacts_lines.golden", got);
  // A response that is not a contacts list gives no lines.
  EXPECT_TRUE(contacts::contacts_lines(resp::Whoami{}).empty());
}

TEST(ContactAddedAndVerified, Golden) {
  std::vector<CmdResponse> replies = {
      resp::ContactAdded{"bob", key_a, true},
      resp::ContactAdded{"bob", key_a, false},
      resp::ContactAdded{"bob", std::nullopt, false},
      resp::ContactVerified{"bob", true, key_a},
      resp::ContactVerified{"bob", false, key_a},
      resp::ContactVerified{"bob", false, std::nullopt},
  };
  std::string got;
  for (const auto& r : replies) {
    // Each reply goes to the renderer for its own type.
    got += joined(r.is<resp::ContactAdded>() ? dispatch::contact_added_lines(r) : dispatch::contact_verified_lines(r));
    got += "--\n";
  }
  tosk_view::testing::expect_golden("contact_added_verified.golden", got);
  EXPECT_EQ(dispatch::contact_added_lines(resp::Whoami{}), Lines{"unexpected reply"});
  EXPECT_EQ(dispatch::contact_verified_lines(resp::Whoami{}), Lines{"unexpected reply"});
  // An unverified contact with no known key gives three lines.
  EXPECT_EQ(dispatch::contact_verified_lines(resp::ContactVerified{"bob", false, std::nullopt}).size(), 3u);
}

// What was typed decides whether a match is told as one on a prefix.
TEST(ContactVerified, AMatchOnAPrefixSaysHowMuchWasCompared) {
  const std::string prefix_line =
      "matched on a prefix: the first 8 of the key's 64 hex digits; the whole fingerprint (`tosk id show` on bob's "
      "side) is the stronger check";
  struct Case {
    CmdResponse reply;
    std::string typed;
    Lines want;
  };
  // Eight hex digits count as a prefix whatever their case or separators, and a trailing "…" is
  // ignored. All 64 digits do not count as a prefix, even with a separator. A failed verification
  // renders the same with or without the typed text.
  const std::vector<Case> cases = {
      {resp::ContactVerified{"bob", true, key_a}, "aaaaaaaa\u2026", {"bob verified ✓", prefix_line}},
      {resp::ContactVerified{"bob", true, key_a}, "AA:AA-AA AA", {"bob verified ✓", prefix_line}},
      {resp::ContactVerified{"bob", true, key_a}, key_a, {"bob verified ✓"}},
      {resp::ContactVerified{"bob", true, key_a}, "aa:" + key_a.substr(2), {"bob verified ✓"}},
      {resp::ContactVerified{"bob", false, key_a}, "bbbbbbbb",
       dispatch::contact_verified_lines(resp::ContactVerified{"bob", false, key_a})},
      {resp::Whoami{}, "aaaaaaaa", {"unexpected reply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(dispatch::contact_verified_lines(c.reply, c.typed), c.want);
  }
}

TEST(ApprovalLines, PendingAndDecided) {
  EXPECT_EQ(dispatch::pending_lines(resp::Whoami{}), Lines{"unexpected response"});
  EXPECT_EQ(dispatch::pending_lines(resp::PolicyPending{}), Lines{"nothing waiting on you"});
  // Agent labels are self-declared: an escape sequence in one stays visible.
  EXPECT_EQ(dispatch::pending_lines(resp::PolicyPending{{{"p1", "bot\x1b]0;x\x07", "send.dm", "send to bob"},
                                                         {"p2", "caller", "admin", "shutdown"}}}),
            (Lines{R"(p1  bot\x1b]0;x\x07 wants send.dm — send to bob)", "p2  caller wants admin — shutdown"}));
  EXPECT_EQ(dispatch::policy_decided_lines(resp::PolicyDecided{true}, "p3", true),
            Lines{"approved p3 — the held request runs now"});
  EXPECT_EQ(dispatch::policy_decided_lines(resp::PolicyDecided{true}, "p3", false),
            Lines{"denied p3 — the held request is refused"});
  // Nothing decided: no line, the verb reports an error instead.
  EXPECT_EQ(dispatch::policy_decided_lines(resp::PolicyDecided{false}, "p3", true), Lines{});
  // A response that is not PolicyDecided also gives no line.
  EXPECT_EQ(dispatch::policy_decided_lines(resp::Whoami{}, "p3", true), Lines{});
  EXPECT_EQ(dispatch::no_pending_request("zz").message(),
            "no pending request zz (unknown, already answered or timed out) — `tosk pending` lists what is waiting");
}

// remaining(expiry, now) is "expired" for a span of zero or less. Under a minute it gives seconds.
// Under an hour it gives minutes plus any nonzero seconds. From an hour it gives hours plus any
// nonzero minutes, and seconds are dropped: 3659 is "1h". There is no day unit, so 90000 is "25h".
TEST(ClaimRemaining, Table) {
  struct Case {
    std::int64_t d;
    std::string_view text;
  };
  for (const auto& c : {Case{0, "expired"}, Case{-5, "expired"}, Case{59, "59s"}, Case{60, "1m"}, Case{61, "1m1s"},
                        Case{3599, "59m59s"}, Case{3600, "1h"}, Case{3659, "1h"}, Case{3660, "1h1m"},
                        Case{90000, "25h"}}) {
    EXPECT_EQ(claim::remaining(1000 + c.d, 1000), c.text) << c.d;
  }
  // INT64_MIN against INT64_MAX counts as expired. The reverse span is rendered as INT64_MAX
  // seconds, worked out in hours and minutes as the expected string shows.
  EXPECT_EQ(claim::remaining(INT64_MIN, INT64_MAX), "expired");
  EXPECT_EQ(claim::remaining(INT64_MAX, INT64_MIN), fmt::format("{}h{}m", INT64_MAX / 3600, INT64_MAX % 3600 / 60));
}

TEST(ClaimLines, ByOutcome) {
  const std::int64_t now = 1000;
  // A released claim prints only the release, whatever the other flags say.
  EXPECT_EQ(claim::claim_lines(resp::Claim{"k", true, true, std::nullopt, 1060}, now), Lines{"released 'k'"});
  EXPECT_EQ(claim::claim_lines(resp::Claim{"k", true, false, std::nullopt, 1060}, now),
            Lines{"claimed 'k' until 1060 (1m)"});
  EXPECT_EQ(claim::claim_lines(resp::Claim{"k", false, false, "bob", 1061}, now),
            Lines{"'k' held by bob until 1061 (1m1s)"});
  // A missing holder prints as "(unknown)". The remaining time is measured from now, so 900
  // against 1000 is "expired".
  EXPECT_EQ(claim::claim_lines(resp::Claim{"k", false, false, std::nullopt, 900}, now),
            Lines{"'k' held by (unknown) until 900 (expired)"});
  EXPECT_TRUE(claim::claim_lines(resp::Whoami{}, now).empty());
  EXPECT_EQ(claim::claims_lines(resp::Claims{}, now), Lines{"no claims held"});
  EXPECT_EQ(claim::claims_lines(resp::Claims{{{"a", tosk_protocol::Nick::from_stored("bob"), 1059}}}, now),
            Lines{"a: held by bob until 1059 (59s)"});
  EXPECT_TRUE(claim::claims_lines(resp::Whoami{}, now).empty());
}

TEST(QuietLines, Entries) {
  EXPECT_TRUE(quiet::quiet_lines(resp::Whoami{}).empty());
  EXPECT_EQ(quiet::quiet_lines(resp::QuietPolicy{}), Lines{"no nick to set a door on"});
  // Fields left unset print as open, or public for presence.
  EXPECT_EQ(quiet::quiet_lines(resp::QuietPolicy{{{.nick = "me", .dm = "contacts"}}}),
            Lines{"me  dm=contacts invites=open contacts=open presence=public"});
}

TEST(WhoisLine, Parts) {
  struct Case {
    bool online;
    std::int64_t last_seen;
    std::optional<std::string> key;
    std::vector<std::string> devices;
    std::string_view line;
  };
  // Last seen appears only for an offline nick with a nonzero time. A missing key prints "(no live
  // session key)". The device count is singular for one, and with no devices the suffix is left
  // off.
  const std::vector<Case> cases = {
      {true, 0, key_a, {"d1"}, "bob: online key aaaaaaaa… — 1 device"},
      {false, 1700, std::nullopt, {"d1", "d2"}, "bob: offline (last seen 1700) key (no live session key) — 2 devices"},
      {false, 0, std::nullopt, {}, "bob: offline key (no live session key)"},
  };
  for (const auto& c : cases) EXPECT_EQ(whoami::whois_line("bob", c.online, c.last_seen, c.key, c.devices), c.line);
}

}  // namespace
}  // namespace tosk_cli
