// The lookup, claim, contact and identity verbs of the real `tosk` against
// the fake daemon: what each sends, what a lost claim prints and exits
// with, the refusals that reach no daemon, and reading identity cards.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fake_verb_run.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"
#include "tosk_view/randomart.h"

namespace tosk_test::lookup_fake {
namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace fake = tosk_ipc::testing;
using fake::FakeDaemon;
using fake_verbs::env_with;
using fake_verbs::Exchange;
using tosk_protocol::CmdResponse;

// Runs tosk once against a fake daemon that handles the request with `step`. The result holds the
// run's output and exit code, the commands sent, and how many connections were made. In the import
// cases, the middle string of `how` names the file fed to stdin.
Exchange exchange(const std::vector<std::string>& words, fake::Step step, const fake_verbs::ShellRun& how = {}) {
  return fake_verbs::one_exchange(words, std::move(step), {}, how);
}

// A reply of an unrelated kind, used where the reply does not matter or to provoke "unexpected
// response".
const CmdResponse other{resp::LobbyOk{true}};

// A claim reply for "k1" held by alice with an expiry 7230 s after now. `released` marks the
// answer to a release.
CmdResponse claim_answer(bool granted, bool released = false) {
  return CmdResponse{resp::Claim{"k1", granted, released, std::string("alice"), tosk_protocol::now_secs() + 7230}};
}

TEST(LookupFake, ClaimLeaseLengths) {
  struct Case {
    std::string ttl;
    std::uint32_t secs;
  };
  // A leading '+' and unit suffixes are accepted ("1m30s" is 90 s). A value too large for 32 bits
  // is clamped to 4294967295 rather than refused.
  const Case cases[] = {{"90", 90}, {"+90", 90}, {"1m30s", 90}, {"99999999999", 4294967295u}};
  for (const auto& c : cases) {
    const auto r = exchange({"claim", "k1", "--ttl", c.ttl}, fake::answer(claim_answer(true)));
    EXPECT_EQ(r.run.code, 0) << c.ttl << r.run.err;
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::Claim{"k1", c.secs, false}})) << c.ttl;
  }
  // Without --ttl the command carries no lease length at all.
  const auto r = exchange({"claim", "k1"}, fake::answer(claim_answer(true)));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::Claim{"k1", std::nullopt, false}}));
}

TEST(LookupFake, RefusalsReachNoDaemon) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Each case exits 1 with exactly this message, and zero connections proves the check happens
  // before the daemon is contacted.
  const Case cases[] = {
      {{"claim", "k1", "--ttl", "0"}, "Error: --ttl must be at least one second\n"},
      {{"claim", "k1", "--ttl", "0s"}, "Error: --ttl must be at least one second\n"},
      {{"claim", "k1", "--ttl", "10", "--release"},
       "Error: --ttl is meaningless with --release; a released claim has no lease\n"},
      {{"claim", "k1", "--ttl", "abc"}, "Error: --ttl: expected a number before 'a' in duration 'abc'\n"},
      {{"set", "nope", "maybe"}, "Error: `maybe` is not a boolean — use on/off, true/false, or 1/0\n"},
      {{"set", "nope", "on"}, "Error: unknown preference `nope` — settable: dm_relay, remember_login, agent_events\n"},
      {{"quiet", "dm"}, "Error: `tosk quiet dm <open|contacts|off>` — no value given, so nothing was changed\n"},
      {{"quiet", "Dm"}, "Error: `tosk quiet Dm` — Dm is not an axis; run `tosk quiet` to see them\n"},
      {{"quiet", "dm", "maybe"}, "Error: `dm` takes open|contacts|off, not `maybe`\n"},
  };
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(other));
    EXPECT_EQ(r.run.code, 1) << testing::PrintToString(c.words);
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.run.err, c.err);
    EXPECT_EQ(r.connections, 0u) << testing::PrintToString(c.words);
  }
}

// Losing a claim exits 10 in every output format. The report still goes to stdout and stderr stays
// empty.
TEST(LookupFake, ALostClaimPrintsItsReportAndExitsTen) {
  struct Case {
    std::vector<std::string> words;
    std::string has;
  };
  const Case cases[] = {
      {{"claim", "k1"}, "'k1' held by alice until "},
      {{"-o", "json", "claim", "k1"}, "\"granted\":false"},
      {{"-o", "binary", "claim", "k1"}, "k1"},
  };
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(claim_answer(false)));
    EXPECT_EQ(r.run.code, 10) << testing::PrintToString(c.words) << r.run.err;
    EXPECT_NE(r.run.out.find(c.has), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.err, "");
  }
  // A release answers "not granted" as well, and is no loss.
  auto r = exchange({"claim", "k1", "--release"}, fake::answer(claim_answer(false, true)));
  // A release exits 0 although the reply says granted=false, and the release flag is sent with no
  // lease length.
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  EXPECT_EQ(r.run.out, "released 'k1'\n");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::Claim{"k1", std::nullopt, true}}));

  // A refused claim exits 10 as well, with the code and message on stderr.
  r = exchange({"claim", "k1"}, fake::refuse("claim_held", "held by alice"));
  EXPECT_EQ(r.run.code, 10);
  EXPECT_EQ(r.run.err, "Error: claim_held: held by alice\n");
}

// A script that checks the exit code must not take a mismatch for a
// verified contact: the same report, then exit code 1, in every format.
TEST(LookupFake, AFingerprintMismatchPrintsItsReportAndExitsOne) {
  // The exit code follows the reply's matched flag: 1 with the mismatch report, 0 with the
  // verified line, and stdout carries the report in each format.
  const std::string key(64, 'a');
  struct Case {
    std::vector<std::string> words;
    bool matched;
    int code;
    std::string has;
  };
  const Case cases[] = {
      {{"verify", "bob", "00000000"}, false, 1, "FINGERPRINT MISMATCH for bob \xE2\x80\x94 nothing was verified.\n"},
      {{"-o", "json", "verify", "bob", "00000000"}, false, 1, "\"matched\":false"},
      {{"-o", "binary", "verify", "bob", "00000000"}, false, 1, "bob"},
      {{"verify", "bob", "aaaaaaaa"}, true, 0, "bob verified \xE2\x9C\x93\n"},
      {{"-o", "json", "verify", "bob", "aaaaaaaa"}, true, 0, "\"matched\":true"},
  };
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(CmdResponse{resp::ContactVerified{"bob", c.matched, key}}));
    EXPECT_EQ(r.run.code, c.code) << testing::PrintToString(c.words) << r.run.err;
    EXPECT_NE(r.run.out.find(c.has), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.err, "");
    ASSERT_EQ(r.sent.size(), 1u);
    // The fingerprint goes to the daemon exactly as typed.
    EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::ContactVerify{"bob", c.words.back()}}));
  }
}

// The fake answers only after the test has closed the client's stdout, so writing the lost-claim
// report fails. The write error, exit 1, replaces the usual exit 10.
TEST(LookupFake, ALostClaimThatCannotBePrintedEndsWithTheWriteError) {
  World w;
  std::promise<void> closed;
  auto reader_gone = closed.get_future();
  FakeDaemon d(FakeDaemon::Script([&](fake::FakeConn& conn) {
    conn.answer_hello();
    auto req = conn.next_request();
    reader_gone.wait();
    conn.send_response(tosk_ipc::IpcResponse::success(req.id, claim_answer(false)));
    conn.drain_until_closed();
  }));
  Process p({exe, "claim", "k1"}, env_with(w, d));
  // The order matters: stdout is closed before the fake is let go, so the pipe is already broken
  // when the report is written.
  p.close_stdout();
  closed.set_value();
  const auto code = p.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(p.err(), "Error: write the report: Broken pipe\n");
}

TEST(LookupFake, SetSendsOnlyThatPreference) {
  // "dm-relay" and "ON" are accepted in that spelling; the output echoes the words as typed.
  const auto r = exchange({"set", "dm-relay", "ON"}, fake::answer(CmdResponse{resp::PrefsSet{}}));
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  EXPECT_EQ(r.run.out, "set dm-relay = ON\n");
  // The patch sets only dm_relay; every other preference stays unset, so the daemon changes
  // nothing else.
  cmd::ConfigPatch patch;
  patch.dm_relay = true;
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::PrefsSet{patch}}));
}

TEST(LookupFake, OneCommandPerLookupVerb) {
  struct Case {
    std::vector<std::string> words;
    cmd::Cmd want;
    std::string out;
  };
  // Each verb sends exactly one command. "net" and "net diag" send the same one. Given the
  // unrelated reply, "net" prints "unexpected response" yet exits 0.
  const Case cases[] = {
      {{"whois", "bob"}, cmd::Whois{"bob"}, ""},
      {{"claims"}, cmd::Claims{}, ""},
      {{"contacts"}, cmd::ContactsList{}, ""},
      {{"add", "bob"}, cmd::ContactAdd{"bob", std::nullopt}, ""},
      {{"remove", "bob"}, cmd::ContactRemove{"bob"}, "removed bob from contacts\n"},
      {{"verify", "bob", "0a1b2c3d"}, cmd::ContactVerify{"bob", "0a1b2c3d"}, ""},
      {{"quiet"}, cmd::QuietPolicyGet{}, ""},
      {{"quiet", "dm", "contacts"}, cmd::QuietPolicySet{"dm", "contacts"}, ""},
      {{"net"}, cmd::NetDiag{}, "unexpected response\n"},
      {{"net", "diag"}, cmd::NetDiag{}, "unexpected response\n"},
  };
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(other));
    EXPECT_EQ(r.run.code, 0) << testing::PrintToString(c.words) << r.run.err;
    ASSERT_EQ(r.sent.size(), 1u) << testing::PrintToString(c.words);
    EXPECT_EQ(r.sent[0], c.want) << testing::PrintToString(c.words);
    if (!c.out.empty()) {
      EXPECT_EQ(r.run.out, c.out);
    }
  }
}

// The daemon says whether a contact was removed; the line says the same.
TEST(LookupFake, RemoveSaysWhenTheNickWasNoContact) {
  struct Case {
    std::vector<std::string> words;
    resp::ContactRemoved reply;
    std::string out;
  };
  const Case cases[] = {
      {{"remove", "bob"}, {"bob", true}, "removed bob from contacts\n"},
      {{"remove", "zed"}, {"zed", false}, "zed was not in your contacts: nothing removed\n"},
      {{"-o", "json", "remove", "zed"},
       {"zed", false},
       R"({"lines":["zed was not in your contacts: nothing removed"]})"
       "\n"},
  };
  // The line depends on the reply's removed flag, not on the nick asked for, and JSON carries the
  // same line.
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(CmdResponse{c.reply}));
    EXPECT_EQ(r.run.code, 0) << r.run.err;
    EXPECT_EQ(r.run.out, c.out);
  }
}

const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(LookupFake, IdShowsTheCardItsPictureAndTheDurableLine) {
  const CmdResponse card{resp::IdCard{"alice", key_hex}};
  auto r = exchange({"id"}, fake::answer(card));
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  // The text form is a struct-style dump of the card, then the key's randomart picture, then the
  // note on where the key lives.
  std::string want = "IdCard {\n    v: 1,\n    nick: \"alice\",\n    peer_key_hex: \"" + key_hex + "\",\n}\n";
  const auto art = tosk_view::randomart::randomart(key_hex);
  // The picture is checked to have nine rows before its rows are added to the expected text.
  ASSERT_EQ(art.size(), 9u);
  for (const auto& row : art) want += row + "\n";
  want +=
      "(durable identity — your peer key lives in ~/.tosk/identity.dat like an SSH host key: it survives sign-ins "
      "and restarts, and changes only if that file is lost)\n";
  EXPECT_EQ(r.run.out, want);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::IdCard{}}));

  // "id show" is the same as "id"; JSON gives the card's three fields.
  r = exchange({"-o", "json", "id", "show"}, fake::answer(card));
  const auto json = tosk_protocol::Json::parse(r.run.out);
  EXPECT_EQ(json["v"], 1);
  EXPECT_EQ(json["nick"], "alice");
  EXPECT_EQ(json["peer_key_hex"], key_hex);

  r = exchange({"-o", "binary", "id"}, fake::answer(card));
  // Binary output is the encoded card plus one newline.
  auto bytes = tosk_protocol::encode(tosk_protocol::IdCard{1, "alice", key_hex});
  bytes.push_back('\n');
  EXPECT_EQ(r.run.out, std::string(bytes.begin(), bytes.end()));

  // A reply of the wrong kind exits 1 and names both the command and the reply.
  r = exchange({"id"}, fake::answer(other));
  EXPECT_EQ(r.run.code, 1);
  EXPECT_EQ(r.run.err, "Error: unexpected daemon response to id_card: LobbyOk { ok: true }\n");
}

TEST(LookupFake, IdImportReadsJsonAndBinaryCards) {
  World files;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const auto path = (files.root() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  auto binary = tosk_protocol::encode(tosk_protocol::IdCard{1, "alice", key_hex});
  const std::string bin(binary.begin(), binary.end());
  const std::string compact = R"({"v":1,"nick":"alice","peer_key_hex":")" + key_hex + "\"}";
  const std::string pretty = "{\n  \"peer_key_hex\": \"" + key_hex + "\",\n  \"nick\": \"alice\",\n  \"v\": 1\n}\n";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string stdin_file;
  };
  // JSON cards may be compact or pretty with any key order, and binary cards may have a trailing
  // newline. The card is read from stdin when the path is "-" or missing. Each case sends a
  // ContactAdd with the card's nick and key.
  const Case cases[] = {
      {"compact json file", {"id", "import", write("c.json", compact)}, ""},
      {"pretty json on -", {"id", "import", "-"}, write("p.json", pretty)},
      {"binary file", {"id", "import", write("c.bin", bin)}, ""},
      {"binary with newline, bare stdin", {"id", "import"}, write("n.bin", bin + "\n")},
  };
  for (const auto& c : cases) {
    const auto r = exchange(c.words, fake::answer(CmdResponse{resp::ContactAdded{}}), {"", c.stdin_file, ""});
    EXPECT_EQ(r.run.code, 0) << c.name << r.run.err;
    EXPECT_EQ(r.run.out, "imported identity for alice\n") << c.name;
    ASSERT_EQ(r.sent.size(), 1u) << c.name;
    EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::ContactAdd{"alice", key_hex}})) << c.name;
  }

  const std::string v2 = R"({"v":2,"nick":"alice","peer_key_hex":")" + key_hex + "\"}";
  // In these cases `name` holds the expected error. A garbage file, a version-2 card or empty
  // stdin exits 1 before any connection.
  const Case refused[] = {
      {"Error: parse identity card (expect binary or JSON): invalid identity card\n",
       {"id", "import", write("g.txt", "garbage")}, ""},
      {"Error: invalid identity card: unsupported id card version 2\n", {"id", "import", write("v2.json", v2)}, ""},
      {"Error: empty identity card on stdin\n", {"id", "import"}, write("empty", "")},
      {"Error: empty identity card on stdin\n", {"id", "import", "-"}, write("empty", "")},
  };
  for (const auto& c : refused) {
    const auto r = exchange(c.words, fake::answer(CmdResponse{resp::ContactAdded{}}), {"", c.stdin_file, ""});
    EXPECT_EQ(r.run.code, 1) << c.name;
    EXPECT_EQ(r.run.err, c.name);
    EXPECT_EQ(r.connections, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tosk_test::lookup_fake
