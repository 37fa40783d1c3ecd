// The messaging, lookup, claim, contact and identity verbs as real `tosk`
// processes against alice's and bob's daemons signed in at the stand-in
// relay, with no tunnel between them: human output byte for byte where the
// relay chose nothing, values it chose read back from `-o json`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "alice_and_bob.h"
#include "fake_verb_run.h"

namespace tosk_test::verbs_relay_e2e {
namespace {

using Json = nlohmann::json;
using fake_verbs::run_tosk_in;

// The map is taken by value. `TZ=UTC` makes the times that `tosk` prints independent of the
// machine's zone.
std::map<std::string, std::string> utc(std::map<std::string, std::string> env) {
  env["TZ"] = "UTC";
  return env;
}

// If there is no newline, `find` gives npos and the whole string is returned.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// The leading newline lets the first line match, while the trailing one demands a full line. For
// example, "a\nb\n" has line "b" but not "a\nb".
bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST(VerbsRelay, DirectMessagesDeliveredAndQueuedAtTheRelay) {
  AliceAndBob ab;
  const auto a = utc(ab.alice.env);
  auto r = run_tosk(a, {"dm", "bob", "hi"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Bob's device has not acknowledged a message of alice's yet: one copy,
  // unless his acknowledgement of this one came before the relay's answer.
  const std::string once =
      "relayed to @bob once — not kept, so it is not sent again if it is lost (their device has not acknowledged a "
      "message of yours through the relay yet, or it could not be kept on disk)\n";
  const std::string kept =
      "relayed to @bob — kept and sent again until their daemon acknowledges it has it (watch `tosk events` for "
      "delivery_confirmed)\n";
  // Either wording is accepted, because the order of Bob's acknowledgement and the relay's answer
  // is a race.
  EXPECT_TRUE(r.out == once || r.out == kept) << r.out;

  // With Bob's daemon stopped, the message is left at the relay instead of relayed.
  ab.stop_bob();
  r = run_tosk(a, {"dm", "bob", "hi", "there"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "queued at relay for @bob — delivers when they return\n");
  r = run_tosk(a, {"-o", "json", "dm", "bob", "again"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = Json::parse(r.out);
  // In JSON, `mailboxed` is an integer rather than the human sentence.
  EXPECT_TRUE(j["mailboxed"].is_number_integer()) << r.out;
  EXPECT_EQ(j["target"], "bob");

  ab.start_bob();
  const std::set<std::string> want{"[1] @alice alice: hi", "[2] @alice alice: hi there", "[3] @alice alice: again"};
  std::set<std::string> got;
  // Bob's inbox is read repeatedly for up to 60 s, and the lines are gathered in a set. Repeated
  // lines across runs collapse, so the loop ends once all three distinct lines have been seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    r = run_tosk(utc(ab.bob.env), {"wait", "--wait", "10"});
    std::size_t at = 0;
    while (at < r.out.size()) {
      // A trailing newline moves `at` past the end. Output without one takes the rest of the
      // string via npos, after which `at` is set to the size.
      const auto end = r.out.find('\n', at);
      got.insert(r.out.substr(at, end - at));
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(VerbsRelay, FilesSealedToTheRelayFromTheWorkingFolder) {
  AliceAndBob ab;
  World here;
  // The canonical path is used because the error message below prints the resolved folder.
  const auto folder = std::filesystem::canonical(here.root()).string();
  std::ofstream(folder + "/a.txt", std::ios::binary) << std::string(100, 'x');
  // Runs `tosk` with this folder as the working folder, so `./a.txt` and the error's path resolve
  // there.
  const fake_verbs::ShellRun in_w{folder, {}, {}};
  auto r = run_tosk_in(ab.alice.env, {"send", "bob", "./a.txt"}, in_w);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "no direct tunnel to bob — sealed a.txt (100 bytes) to 1 device(s) and left it at the relay\n"
            "it reaches them as soon as their daemon is connected to the relay (at once if it is now)\n");
  r = run_tosk_in(ab.alice.env, {"send", "bob", "./missing.txt"}, in_w);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: file_not_found: " + folder + "/missing.txt: No such file or directory\n");

  // Bob lists it once it has arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The comma expression sleeps 300 ms and yields true. Short-circuiting means the sleep happens
  // only when another poll is due.
  do {
    r = run_tosk(ab.bob.env, {"recv"});
  } while (r.out.find("  a.txt  (100 bytes)") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(300)), true));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n\nreceived over the relay, in "), std::string::npos) << r.out;
  // No offer is moving: the note on relayed files says they follow.
  EXPECT_TRUE(r.out.starts_with("no pending offers or active transfers\n"
                                "  (this lists peer-to-peer offers; files sealed over the relay are\n"
                                "   written straight to disk, and the newest there are listed below)\n"))
      << r.out;
  EXPECT_NE(r.out.find(":\n  a.txt  (100 bytes)\n"), std::string::npos) << r.out;
  const std::string heading = "received over the relay, in ";
  // The folder is cut from the heading up to its colon, and the file is read back to confirm all
  // 100 bytes arrived.
  if (const auto at = r.out.find(heading); at != std::string::npos) {
    const auto from = at + heading.size();
    const std::string dir = r.out.substr(from, r.out.find(":\n", from) - from);
    std::ifstream arrived(dir + "/a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), std::string(100, 'x')) << dir;
  }

  const std::string zeros(32, '0');
  // Cancel answers "cancelled" even for an id with no offer, while accept below reports not_found.
  r = run_tosk(ab.bob.env, {"recv", "cancel", zeros});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cancelled\n");
  std::filesystem::create_directories(folder + "/sub");
  r = run_tosk_in(ab.bob.env, {"recv", "accept", zeros, "sub"}, in_w);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not_found: no pending offer with id " + zeros)) << r.err;
}

TEST(VerbsRelay, BoardWritesAndTheList) {
  StandIn relay;
  Daemon alice{relay.ws_url(), "alice"};
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  const auto a = utc(alice.env);
  auto r = run_tosk(a, {"bbs", "post", "-s", "Hi", "hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("posted thread #")) << r.out;
  // "posted thread #" is 15 characters, and the minus one drops the newline. For "posted thread
  // #42\n" (18 characters), 18 − 1 − 15 = 2 gives "42".
  const std::string id = r.out.substr(std::string("posted thread #").size(), r.out.size() - 1 - 15);

  r = run_tosk(a, {"bbs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[bbs #" + id + " ⬆0 ◎")) << r.out;
  EXPECT_NE(r.out.find("] alice (just now): Hi\n    hello\n"), std::string::npos) << r.out;
  r = run_tosk(a, {"-o", "json", "bbs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Json::parse(r.out).contains("bbs_list")) << r.out;

  r = run_tosk(a, {"bbs", "reply", "-s", "Re", id, "yes"});
  EXPECT_EQ(r.out, "replied in thread #" + id + "\n") << r.err;
  r = run_tosk(a, {"bbs", "upvote", id});
  EXPECT_EQ(r.out, "upvoted thread #" + id + "\n") << r.err;
  r = run_tosk(a, {"bbs", "flux"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[flux] ")) << r.out;

  r = run_tosk(a, {"lobby", "join", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "joined thread lobby #" + id);
  r = run_tosk(a, {"lobby", "leave"});
  EXPECT_EQ(r.out, "left\n") << r.err;
  // After leaving, `say` fails with exit code 1 and a hint.
  r = run_tosk(a, {"lobby", "say", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: no lobby joined — `tosk lobby join <thread-id>` first\n");
}

TEST(VerbsRelay, LobbyOfABoardThread) {
  AliceAndBob ab;
  const auto a = utc(ab.alice.env);
  const auto b = utc(ab.bob.env);
  auto r = run_tosk(a, {"bbs", "post", "-s", "lobby", "thread one"});
  ASSERT_TRUE(r.out.starts_with("posted thread #")) << r.out << r.err;
  // The same extraction as in the board test, with the prefix length written as 15.
  const std::string id = r.out.substr(15, r.out.size() - 1 - 15);

  r = run_tosk(a, {"lobby", "join", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "joined thread lobby #" + id)) << r.out;
  EXPECT_TRUE(has_line(r.out, "members: alice")) << r.out;
  r = run_tosk(b, {"lobby", "join", id});
  // Bob's join sees both members, while Alice's daemon keeps the roster it got when she joined.
  EXPECT_TRUE(has_line(r.out, "members: alice, bob")) << r.out << r.err;

  // Bob says it: a daemon counts the roster it got when it joined (alice's
  // does not take in later arrivals).
  r = run_tosk(b, {"lobby", "say", "hi", "all"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Bob counts one peer, namely Alice.
  EXPECT_EQ(r.out, "delivered to 1 peer(s)\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // Alice's events are polled for up to 30 s until Bob's line in this thread arrives.
    r = run_tosk(a, {"events", "--no-follow"});
    seen = r.out.find("[#" + id + "|bob] ") != std::string::npos && r.out.find(" hi all\n") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(seen) << r.out << r.err;

  r = run_tosk(a, {"lobby", "leave"});
  EXPECT_EQ(r.out, "left\n") << r.err;
  r = run_tosk(a, {"lobby", "say", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: no lobby joined — `tosk lobby join <thread-id>` first\n");
}

TEST(VerbsRelay, BoardWritesOverSignedHttpsSkipTheLink) {
  StandIn relay;
  Daemon alice{relay.ws_url(), "alice"};
  ASSERT_TRUE(alice.signed_in()) << alice.proc->err();
  // The relay answers the signed POST with id 5.
  ASSERT_TRUE(relay.control(R"(answer POST /bbs 200 {"id":5})"));
  auto env = alice.env;
  // `TOSK_BBS_HTTP` sends board writes over HTTPS instead of the link.
  env["TOSK_BBS_HTTP"] = "1";
  const auto r = run_tosk(env, {"bbs", "post", "-s", "Hi", "hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A round trip on the control line: everything sent before it was seen.
  ASSERT_TRUE(relay.control(R"(answer POST /bbs 200 {"id":5})"));
  std::size_t posts = 0;
  for (const auto& e : relay.events()) {
    if (e.value("ev", "") == "http" && e.value("method", "") == "POST" && e.value("path", "") == "/bbs") {
      ++posts;
      // Every POST must carry Alice's nick in its headers.
      EXPECT_NE(e["headers"].dump().find("alice"), std::string::npos) << e.dump();
    }
  }
  // Unbound at first: write, bind, write again.
  EXPECT_GE(posts, 1u);
  // No `bbs_post` went over the link, so the write took the HTTPS path only.
  for (const auto& e : relay.envelopes()) EXPECT_NE(e.value("kind", ""), "bbs_post") << e.dump();
}

TEST(VerbsRelay, WhoisClaimsContactsIdentityAndSettings) {
  AliceAndBob ab;
  const auto a = utc(ab.alice.env);
  const auto b = utc(ab.bob.env);
  const std::string bob_key = ab.bob.peer_key_hex();
  const std::string alice_key = ab.alice.peer_key_hex();

  auto r = run_tosk(a, {"whois", "bob"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("bob: online")) << r.out;
  // Only the first 8 hex digits of Bob's key are shown, followed by an ellipsis.
  EXPECT_NE(r.out.find(" key " + bob_key.substr(0, 8) + "…"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" — 1 device\n")) << r.out;
  r = run_tosk(a, {"whois", "b ob"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: bad_nick: `b ob` is not a valid nick: ")) << r.err;

  // Claims.
  r = run_tosk(a, {"claim", "k1", "--ttl", "7230"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("claimed 'k1' until ") && r.out.ends_with(" (2h)\n")) << r.out;
  r = run_tosk(b, {"claim", "k1"});
  // A claim held by someone else answers exit code 10, in human and JSON output alike.
  EXPECT_EQ(r.code, 10) << r.err;
  EXPECT_TRUE(r.out.starts_with("'k1' held by alice until ") && r.out.ends_with(" (2h)\n")) << r.out;
  r = run_tosk(b, {"-o", "json", "claim", "k1"});
  EXPECT_EQ(r.code, 10) << r.err;
  EXPECT_EQ(Json::parse(r.out)["claim"]["granted"], false) << r.out;
  r = run_tosk(b, {"claims"});
  EXPECT_TRUE(r.out.starts_with("k1: held by alice until ") && r.out.ends_with(" (2h)\n")) << r.out;
  r = run_tosk(a, {"claim", "k1", "--release"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "released 'k1'\n");

  // Contacts, after a message between them.
  ASSERT_TRUE(ab.alice.dm("bob", "hello"));
  r = run_tosk(a, {"add", "bob"});
  EXPECT_EQ(first_line(r.out), "added bob to contacts") << r.err;
  r = run_tosk(a, {"verify", "bob", "00000000"});
  EXPECT_EQ(first_line(r.out), "FINGERPRINT MISMATCH for bob — nothing was verified.") << r.err;
  EXPECT_EQ(r.code, 1);
  // Bob reads alice his fingerprint as `tosk status` shows it, shortened;
  // she pastes it whole. An ellipsis in the middle is no fingerprint.
  r = run_tosk(a, {"verify", "bob", bob_key.substr(0, 4) + "…" + bob_key.substr(4, 4)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: bad_fingerprint: `…` is not a hex digit")) << r.err;
  const auto status = run_tosk(b, {"status"});
  const std::string shown = "fingerprint: " + bob_key.substr(0, 8) + "…";
  ASSERT_TRUE(has_line(status.out, shown)) << status.out << status.err;
  // This is the 8-digit prefix with a trailing ellipsis, as `status` shows it. It verifies, and
  // the output notes the prefix match.
  r = run_tosk(a, {"verify", "bob", shown.substr(std::string("fingerprint: ").size())});
  EXPECT_EQ(first_line(r.out), "bob verified ✓") << r.out << r.err;
  EXPECT_NE(r.out.find("matched on a prefix: the first 8 of the key's 64 hex digits"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 0);
  // The full key verifies with a single line and no prefix note.
  r = run_tosk(a, {"verify", "bob", bob_key});
  EXPECT_EQ(r.out, "bob verified ✓\n") << r.err;
  EXPECT_EQ(r.code, 0);
  r = run_tosk(a, {"contacts"});
  EXPECT_TRUE(has_line(r.out, "bob: verified  key " + bob_key.substr(0, 8) + "…")) << r.out;
  r = run_tosk(a, {"remove", "bob"});
  EXPECT_EQ(r.out, "removed bob from contacts\n") << r.err;
  r = run_tosk(a, {"contacts"});
  EXPECT_EQ(r.out.find("bob:"), std::string::npos) << r.out;

  // Identity cards.
  r = run_tosk(a, {"id"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("IdCard {\n    v: 1,\n    nick: \"alice\",\n    peer_key_hex: \"" + alice_key +
                                "\",\n}\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("changes only if that file is lost)\n")) << r.out;
  r = run_tosk(a, {"-o", "json", "id"});
  const auto card = Json::parse(r.out);
  EXPECT_EQ(card["v"], 1);
  EXPECT_EQ(card["peer_key_hex"], alice_key);
  World files;
  const auto bin = (files.root() / "c.bin").string();
  const auto json = (files.root() / "c.json").string();
  // The binary card is written to a file, and the JSON card saved from the previous run goes to
  // another.
  std::ofstream(bin, std::ios::binary) << run_tosk(a, {"-o", "binary", "id"}).out;
  std::ofstream(json, std::ios::binary) << r.out;
  r = run_tosk(b, {"id", "import", bin});
  EXPECT_EQ(r.out, "imported identity for alice\n") << r.err;
  // The JSON file is given to the run, and `-` reads it as standard input.
  r = run_tosk_in(b, {"id", "import", "-"}, {"", json, ""});
  EXPECT_EQ(r.out, "imported identity for alice\n") << r.err;
  r = run_tosk(b, {"contacts"});
  // Importing the card leaves Alice as a verified contact for Bob.
  EXPECT_TRUE(has_line(r.out, "alice: verified  key " + alice_key.substr(0, 8) + "…")) << r.out;

  // Settings; the stand-in holds the door policy it is told to answer.
  ASSERT_TRUE(ab.relay.control(R"(answer POST /auth/nick/quiet 200 {"ok":true})"));
  ASSERT_TRUE(ab.relay.control(
      R"(answer GET /auth/nick/quiet 200 {"quiet":{"alice":{"dm":"contacts","invites":"open","contacts":"open","presence":"public"}}})"));
  // The line printed comes from the relay's fixed GET answer. That is why `quiet` with no
  // arguments prints the same text.
  r = run_tosk(a, {"quiet", "dm", "contacts"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "alice  dm=contacts invites=open contacts=open presence=public\n");
  EXPECT_EQ(run_tosk(a, {"quiet"}).out, r.out);
  r = run_tosk(a, {"set", "dm-relay", "off"});
  EXPECT_EQ(r.out, "set dm-relay = off\n") << r.err;
  // The setting is written as `dm-relay` but reported back as `dm_relay`.
  r = run_tosk(a, {"get", "dm-relay"});
  EXPECT_EQ(r.out, "dm_relay = off\n") << r.err;

  // The network diagnosis, whichever state the tunnel manager is in.
  const auto net = run_tosk(a, {"net"});
  const auto diag = run_tosk(a, {"net", "diag"});
  EXPECT_EQ(net.out, diag.out);
  EXPECT_EQ(net.err, diag.err);
  EXPECT_EQ(net.code, diag.code);
}

}  // namespace
}  // namespace tosk_test::verbs_relay_e2e
