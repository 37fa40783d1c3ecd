// The messaging verbs of the real `tosk` against the fake daemon: the
// command each sends, what it prints for each answer, and the refusals that
// reach no daemon at all.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_verb_run.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_test::messaging_fake {
namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace fake = tosk_ipc::testing;
using fake::FakeDaemon;
using fake_verbs::env_with;
using tosk_protocol::CmdResponse;

using fake_verbs::one_exchange;

// A LobbyOk answer that the tests below use in two ways: as the success answer for room and board
// verbs, and as a wrong answer for verbs that expect some other variant.
const CmdResponse ok_answer{resp::LobbyOk{true}};

// The words after the nick are joined with single spaces. The leading `@` is dropped from the peer
// target that is sent, but it is kept in the JSON `target` field. A missing text is refused before
// any connection is made.
TEST(MessagingFake, DmSendsTheJoinedWordsToThePeer) {
  // A SendResult with delivered 1, queued false and msg_id 7, the field order that the "unexpected
  // response" text further down spells out.
  const CmdResponse sent{resp::SendResult{1, false, 7}};
  // one_exchange runs the real `tosk` against a fake daemon that answers one command with the
  // given step. It returns the process result, the commands the daemon received and how many
  // connections it accepted.
  auto r = one_exchange({"dm", "@alice", "hi", "there"}, fake::answer(sent));
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::Send{"hi there", cmd::Target::peer("alice")}}));

  r = one_exchange({"-o", "json", "dm", "@alice", "hi", "there"}, fake::answer(sent));
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  const auto json = tosk_protocol::Json::parse(r.run.out);
  EXPECT_EQ(json["target"], "@alice");
  EXPECT_EQ(json["delivered"], 1);

  // A nick with no text is refused before any connection is made, so `connections` stays at 0.
  r = one_exchange({"dm", "alice"}, fake::answer(sent));
  EXPECT_EQ(r.run.code, 1);
  EXPECT_EQ(r.run.err,
            "Error: no message — `tosk dm <nick> <text>` (the `tosk @nick <text>` shorthand works too)\n");
  EXPECT_EQ(r.connections, 0u);
}

// `-o binary` writes a send's outcome in the form scripts read: whether a
// relayed message is kept goes in the human and JSON forms, never between
// `unconfirmed` and the target.
TEST(MessagingFake, BinaryOutcomeOfASendKeepsItsForm) {
  // Each case pairs the words typed, the daemon's answer and the exact bytes expected on standard
  // output.
  struct Case {
    std::vector<std::string> words;
    CmdResponse answer;
    tosk_protocol::Bytes out;
  };
  // The two SendRelayed cases differ in their last field and in whether the nick was typed with
  // `@`. The output is compared byte for byte, so the last field must leave it unchanged and the
  // target must come out exactly as typed.
  const Case cases[] = {
      {{"-o", "binary", "dm", "bob", "hi"}, resp::SendRelayed{1, true, true},
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x03, 'b', 'o', 'b', '\n'}},
      {{"-o", "binary", "dm", "@bob", "hi"}, resp::SendRelayed{1, true, false},
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, '@', 'b', 'o', 'b', '\n'}},
      {{"-o", "binary", "dm", "bob", "hi"}, resp::SendResult{1, false, 7},
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 'b', 'o', 'b', '\n'}},
  };
  // The output bytes are turned into a string so that EXPECT_EQ compares them with binary-safe
  // equality; the words are printed on a mismatch.
  for (const auto& c : cases) {
    const auto r = one_exchange(c.words, fake::answer(c.answer));
    EXPECT_EQ(r.run.code, 0) << r.run.err;
    EXPECT_EQ(r.run.out, std::string(c.out.begin(), c.out.end())) << testing::PrintToString(c.words);
  }
  // The JSON form does show `kept`, next to `relayed`, `queued`, `mailboxed` (null here) and
  // `unconfirmed`, with the target last.
  const auto json = one_exchange({"-o", "json", "dm", "bob", "hi"}, fake::answer(resp::SendRelayed{1, true, true}));
  EXPECT_EQ(json.run.out,
            R"({"delivered":1,"relayed":true,"queued":false,"mailboxed":null,"unconfirmed":false,"kept":true,"target":"bob"})"
            "\n");
}

// A relative path is joined to the shell's working folder, not to the folder of the test process.
// `W` is canonicalised because the client reports the folder in that form. `.` segments are
// removed but `..` is kept as written, so `sub/../a.txt` is sent literally.
TEST(MessagingFake, RelativePathsAreJoinedToTheWorkingFolderBeforeSending) {
  World outside;
  const auto folder = outside.root() / "W";
  std::filesystem::create_directories(folder / "sub");
  // Canonical needs the folder to exist, which is why create_directories runs first.
  const std::string W = std::filesystem::canonical(folder).string();
  const CmdResponse queued{resp::FileSendQueued{"t1"}};
  // FileAcceptOk carries the transfer id and the path the daemon reports saving to; that path
  // plays no part in the assertions here.
  const CmdResponse accepted{resp::FileAcceptOk{"t1", "/d/a.txt"}};
  struct Case {
    std::vector<std::string> words;
    cmd::Cmd want;
    CmdResponse answer;
  };
  // Absolute paths pass through unchanged. `recv accept` with no folder sends nullopt, leaving the
  // choice to the daemon, and `.` becomes the bare working folder with no trailing slash.
  const Case cases[] = {
      {{"send", "bob", "./a.txt"}, cmd::FileSend{"bob", W + "/a.txt"}, queued},
      {{"send", "bob", "sub/../a.txt"}, cmd::FileSend{"bob", W + "/sub/../a.txt"}, queued},
      {{"send", "bob", "sub/./a.txt"}, cmd::FileSend{"bob", W + "/sub/a.txt"}, queued},
      {{"send", "bob", W + "/a.txt"}, cmd::FileSend{"bob", W + "/a.txt"}, queued},
      // The shell's `~` is not ours to expand.
      {{"send", "bob", "~/a.txt"}, cmd::FileSend{"bob", W + "/~/a.txt"}, queued},
      {{"recv", "accept", "t1", "sub"}, cmd::FileAccept{"t1", W + "/sub"}, accepted},
      {{"recv", "accept", "t1", "."}, cmd::FileAccept{"t1", W}, accepted},
      {{"recv", "accept", "t1"}, cmd::FileAccept{"t1", std::nullopt}, accepted},
      {{"recv", "accept", "t1", "/abs/dir"}, cmd::FileAccept{"t1", "/abs/dir"}, accepted},
  };
  for (const auto& c : cases) {
    // The fourth argument is the ShellRun: the folder the shell stands in, then extra environment,
    // then a command the shell runs before `tosk`.
    const auto r = one_exchange(c.words, fake::answer(c.answer), {}, {folder.string(), {}, {}});
    EXPECT_EQ(r.run.code, 0) << testing::PrintToString(c.words) << r.run.err;
    ASSERT_EQ(r.sent.size(), 1u) << testing::PrintToString(c.words);
    EXPECT_EQ(r.sent[0], c.want) << testing::PrintToString(c.words);
  }
}

// When the working folder can no longer be resolved, relative paths fail before any connection is
// made, but absolute paths are still sent.
TEST(MessagingFake, AnUnreadableWorkingFolderStopsOnlyRelativePaths) {
  World outside;
  const auto folder = outside.root() / "W";
  std::filesystem::create_directories(folder);
  const CmdResponse queued{resp::FileSendQueued{"t1"}};
  // The shell stands in the folder it then removes.
  const fake_verbs::ShellRun gone{folder.string(), {}, "rmdir " + fake_verbs::sh_quote(folder.string())};
  // `gone` removes the folder first, so resolving `./a.txt` fails. The error names the path as
  // typed and the failure that followed.
  auto r = one_exchange({"send", "bob", "./a.txt"}, fake::answer(queued), {}, gone);
  EXPECT_EQ(r.run.code, 1);
  EXPECT_NE(r.run.err.find("Error: resolve `./a.txt` against the working folder: "), std::string::npos) << r.run.err;
  EXPECT_EQ(r.connections, 0u);

  // The folder is created again because the previous run removed it; `gone` removes it once more
  // before this run too.
  std::filesystem::create_directories(folder);
  r = one_exchange({"send", "bob", "/abs/a.txt"}, fake::answer(queued), {}, gone);
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::FileSend{"bob", "/abs/a.txt"}}));
}

// The table gives the exit code, standard output and standard error for each answer. A wrong
// variant exits 1 and names the answer in its debug form on standard error, leaving standard
// output empty.
TEST(MessagingFake, SendAndRecvPrintTheirLinesInEveryFormat) {
  struct Case {
    std::vector<std::string> words;
    CmdResponse answer;
    int code;
    std::string out;
    std::string err;
  };
  // The human text of a queued offer, reused as the expected output of the first case; the JSON
  // case holds the same two lines inside `lines`.
  const std::string offer = "offer sent: ./a.txt → bob  [id: t1]\nwatch progress: tosk events\n";
  // The FileSealedToRelay case prints the file name, its size in bytes and the device count taken
  // straight from the answer's fields: 12 and 2 here.
  const Case cases[] = {
      {{"send", "bob", "./a.txt"}, CmdResponse{resp::FileSendQueued{"t1"}}, 0, offer, ""},
      {{"-o", "json", "send", "bob", "./a.txt"}, CmdResponse{resp::FileSendQueued{"t1"}}, 0,
       "{\"lines\":[\"offer sent: ./a.txt → bob  [id: t1]\",\"watch progress: tosk events\"],\"ok\":true}\n", ""},
      {{"send", "bob", "./a.txt"}, CmdResponse{resp::FileSealedToRelay{"a.txt", 12, 2}}, 0,
       "no direct tunnel to bob — sealed a.txt (12 bytes) to 2 device(s) and left it at the relay\n"
       "it reaches them as soon as their daemon is connected to the relay (at once if it is now)\n",
       ""},
      {{"send", "bob", "./a.txt"}, CmdResponse{resp::SendResult{1, false, 7}}, 1, "",
       "Error: unexpected response: SendResult { delivered: 1, queued: false, msg_id: 7 }\n"},
      {{"recv", "accept", "t1"}, CmdResponse{resp::FileAcceptOk{"t1", "/d/a.txt"}}, 0,
       "accepted — saving to /d/a.txt\n", ""},
      {{"recv", "reject", "9"}, CmdResponse{resp::FileRejectOk{"9"}}, 0, "rejected\n", ""},
      {{"recv", "reject", "9"}, ok_answer, 1, "", "Error: unexpected response: LobbyOk { ok: true }\n"},
      {{"recv", "cancel", "9"}, CmdResponse{resp::FileCancelOk{"9"}}, 0, "cancelled\n", ""},
      {{"recv", "cancel", "9"}, CmdResponse{resp::FileRejectOk{"9"}}, 1, "",
       "Error: unexpected response: FileRejectOk { transfer_id: \"9\" }\n"},
      {{"recv"}, ok_answer, 1, "", "Error: unexpected response: LobbyOk { ok: true }\n"},
  };
  // Each case starts its own fake daemon through one_exchange, so no state carries from one case
  // to the next.
  for (const auto& c : cases) {
    const auto r = one_exchange(c.words, fake::answer(c.answer));
    EXPECT_EQ(r.run.code, c.code) << testing::PrintToString(c.words);
    EXPECT_EQ(r.run.out, c.out) << testing::PrintToString(c.words);
    EXPECT_EQ(r.run.err, c.err) << testing::PrintToString(c.words);
  }
}

// Under json a script reads standard output as JSON: the human lines come
// inside the one value, never beside it.
TEST(MessagingFake, SendAndRecvUnderJsonPrintOnlyOneJsonValue) {
  // One transfer summary listed twice, so `recv` in JSON must hold more than one line inside its
  // single value.
  const tosk_protocol::wire::payloads::TransferSummary offered{
      "t1", tosk_protocol::wire::payloads::TransferDirection::Receiving, "bob", "a.txt", 10, 0, "offered"};
  const struct {
    std::vector<std::string> words;
    CmdResponse answer;
  } cases[] = {
      {{"send", "bob", "./a.txt"}, CmdResponse{resp::FileSendQueued{"t1"}}},
      {{"send", "bob", "./a.txt"}, CmdResponse{resp::FileSealedToRelay{"a.txt", 12, 2}}},
      {{"recv"}, CmdResponse{resp::FileList{{offered, offered}}}},
      {{"recv"}, CmdResponse{resp::FileList{}}},
      {{"recv", "accept", "t1"}, CmdResponse{resp::FileAcceptOk{"t1", "/d/a.txt"}}},
      {{"recv", "reject", "9"}, CmdResponse{resp::FileRejectOk{"9"}}},
      {{"recv", "cancel", "9"}, CmdResponse{resp::FileCancelOk{"9"}}},
  };
  // For each case the human output is taken first, and then the same command is run with `-o json`
  // prepended.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const auto human = one_exchange(c.words, fake::answer(c.answer));
    auto words = c.words;
    words.insert(words.begin(), {"-o", "json"});
    const auto json = one_exchange(words, fake::answer(c.answer));
    ASSERT_EQ(json.run.code, 0) << json.run.err;
    ASSERT_TRUE(json.run.out.ends_with("\n"));
    // The first newline must be the last byte, so the JSON value spans exactly one line.
    EXPECT_EQ(json.run.out.find('\n'), json.run.out.size() - 1) << json.run.out;
    const auto value = tosk_protocol::Json::parse(json.run.out, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << json.run.out;
    EXPECT_EQ(value["ok"], true);
    std::string joined;
    // Joining the `lines` with a newline after each must rebuild the human output exactly,
    // including the empty FileList case.
    for (const auto& line : value["lines"]) joined += line.get<std::string>() + "\n";
    EXPECT_EQ(joined, human.run.out);
  }
}

// A target of digits, optionally signed, is a public thread id; a negative id needs `--` so it is
// not read as an option. The prefixes `c#`, `cohort/` and `cohort:` name a cohort.
TEST(MessagingFake, LobbyJoinReadsThreadsAndCohortsAndRefusesTheRest) {
  const CmdResponse joined{resp::LobbyOk{true}};
  struct Case {
    std::vector<std::string> words;
    cmd::Cmd want;
  };
  const Case joins[] = {
      {{"lobby", "join", "12"}, cmd::LobbyJoin{12}},
      {{"lobby", "join", "+12"}, cmd::LobbyJoin{12}},
      {{"lobby", "join", "--", "-3"}, cmd::LobbyJoin{-3}},
      {{"lobby", "join", "c#3"}, cmd::CohortLobbyJoin{3}},
      {{"lobby", "join", "cohort/3"}, cmd::CohortLobbyJoin{3}},
      {{"lobby", "join", "cohort:3"}, cmd::CohortLobbyJoin{3}},
  };
  for (const auto& c : joins) {
    const auto r = one_exchange(c.words, fake::answer(joined));
    EXPECT_EQ(r.run.code, 0) << testing::PrintToString(c.words) << r.run.err;
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], c.want) << testing::PrintToString(c.words);
  }
  // The refused targets include a prefix with no number, a capitalised prefix, a stray letter, a
  // bare sign, the empty string, and one past the largest signed 64-bit integer. Each one gets the
  // same message and opens no connection.
  for (const std::string target : {"cohort/", "Cohort/1", "x12", "+", "", "9223372036854775808"}) {
    const auto r = one_exchange({"lobby", "join", "--", target}, fake::answer(joined));
    EXPECT_EQ(r.run.code, 1) << target;
    EXPECT_EQ(r.run.err, "Error: `" + target +
                             "` is not a lobby — use a public thread id (`tosk lobby join 12`) or a cohort (`tosk "
                             "lobby join cohort/1`)\n");
    EXPECT_EQ(r.connections, 0u) << target;
  }
}

// `lobby say` asks for the current lobby on one connection and, only if a room comes back, sends
// on a second connection.
TEST(MessagingFake, LobbySayAsksForTheLobbyFirst) {
  const std::string no_lobby = "Error: no lobby joined — `tosk lobby join <thread-id>` first\n";
  // `none` is left default-built, so it names no lobby; `twelve` carries room id `#12`, which
  // becomes the send target.
  tosk_protocol::LobbyCurrentResponse none;
  tosk_protocol::LobbyCurrentResponse twelve;
  twelve.thread_id = 12;
  twelve.room_id = "#12";
  struct Case {
    fake::Step first;
    std::size_t connections;
  };
  // An empty LobbyCurrent, a `not_in_lobby` refusal and a wrong variant all end in the same error.
  // The second scripted connection is never used, so the count stays at 1.
  const Case refused[] = {
      {fake::answer(CmdResponse{resp::LobbyCurrent{none}}), 1},
      {fake::refuse("not_in_lobby", "not in a lobby"), 1},
      {fake::answer(ok_answer), 1},
  };
  for (const auto& c : refused) {
    World w;
    FakeDaemon d(std::vector<FakeDaemon::Script>{FakeDaemon::hello_then(c.first),
                                                 FakeDaemon::hello_then(fake::answer(ok_answer))});
    const auto r = run_tosk(env_with(w, d), {"lobby", "say", "hi"});
    d.stop();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, no_lobby);
    EXPECT_EQ(d.connections().size(), c.connections);
  }

  World w;
  FakeDaemon d(std::vector<FakeDaemon::Script>{
      FakeDaemon::hello_then(fake::answer(CmdResponse{resp::LobbyCurrent{twelve}})),
      FakeDaemon::hello_then(fake::answer(CmdResponse{resp::SendRelayed{2, true}}))});
  const auto r = run_tosk(env_with(w, d), {"lobby", "say", "hi"});
  d.stop();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "delivered to 2 peer(s)\n");
  const auto conns = d.connections();
  ASSERT_EQ(conns.size(), 2u);
  // Entry 1 of each connection is the command that follows the exchange which hello_then scripts
  // first.
  EXPECT_EQ(conns[0].at(1).cmd, (cmd::Cmd{cmd::LobbyCurrent{}}));
  EXPECT_EQ(conns[1].at(1).cmd, (cmd::Cmd{cmd::Send{"hi", cmd::Target::room("#12")}}));
}

// Bare `lobby` sends LobbyCurrent, and a refusal exits 1; `leave` sends LobbyLeave and prints
// `left`.
TEST(MessagingFake, LobbyShowAndLeave) {
  auto r = one_exchange({"lobby"}, fake::refuse("not_in_lobby", "not in a lobby"));
  EXPECT_EQ(r.run.code, 1);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::LobbyCurrent{}}));
  r = one_exchange({"lobby", "leave"}, fake::answer(CmdResponse{resp::LobbyLeft{12}}));
  EXPECT_EQ(r.run.code, 0) << r.run.err;
  EXPECT_EQ(r.run.out, "left\n");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::LobbyLeave{}}));
}

// `room invite` maps to RoomNew. A refusal exits 1 with nothing on standard output. `messages` and
// `transcript` given a wrong variant print a placeholder line and still exit 0.
TEST(MessagingFake, RoomVerbs) {
  struct Case {
    std::vector<std::string> words;
    fake::Step step;
    cmd::Cmd want;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"room", "invite", "bob"}, fake::answer(ok_answer), cmd::RoomNew{"bob"}, 0,
       "invited bob — they will see a join prompt\n"},
      {{"room", "invite", "bob"}, fake::refuse("not_found", "no bob"), cmd::RoomNew{"bob"}, 1, ""},
      {{"room", "accept", "rdz_x"}, fake::answer(ok_answer), cmd::RoomAccept{"rdz_x"}, 0, "joined room\n"},
      {{"room", "destroy", "rdz_x"}, fake::answer(ok_answer), cmd::RoomDestroy{"rdz_x"}, 0, "destroyed room\n"},
      {{"room", "leave", "rdz_x"}, fake::answer(ok_answer), cmd::RoomLeave{"rdz_x"}, 0, "left room\n"},
      {{"room", "say", "rdz_x", "hello", "world"}, fake::answer(CmdResponse{resp::SendResult{1, false, 0}}),
       cmd::Send{"hello world", cmd::Target::room("rdz_x")}, 0,
       "sent to 1 peer(s)\n"},
      {{"room"}, fake::answer(CmdResponse{resp::RoomList{}}), cmd::RoomList{}, 0, "no active rooms\n"},
      {{"room", "messages", "rdz_x"}, fake::answer(ok_answer), cmd::RoomMessages{"rdz_x"}, 0,
       "room_messages: (unexpected response)\n"},
      {{"room", "transcript", "rdz_x"}, fake::answer(ok_answer), cmd::RoomTranscript{"rdz_x"}, 0,
       "room_transcript: (unexpected response)\n"},
  };
  for (const auto& c : cases) {
    const auto r = one_exchange(c.words, c.step);
    EXPECT_EQ(r.run.code, c.code) << testing::PrintToString(c.words) << r.run.err;
    EXPECT_EQ(r.run.out, c.out) << testing::PrintToString(c.words);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], c.want) << testing::PrintToString(c.words);
  }
}

// The kind is lowercased before sending, whether given with `--kind` or as a word. A post answered
// without BbsPosted prints just `posted`, and `bbs flux` is read from the Snapshot's flux field.
TEST(MessagingFake, BoardVerbs) {
  tosk_protocol::SnapshotResponse snap;
  snap.flux = tosk_protocol::u128{12};
  struct Case {
    std::vector<std::string> words;
    CmdResponse answer;
    cmd::Cmd want;
    std::string out;
  };
  const Case cases[] = {
      {{"bbs", "upvote", "--kind", "Thread", "7"}, ok_answer, cmd::BbsUpvote{"thread", 7}, "upvoted thread #7\n"},
      {{"bbs", "delete", "REPLY", "9"}, ok_answer, cmd::BbsDelete{"reply", 9}, "deleted reply #9\n"},
      {{"bbs", "post", "-s", "Hi", "hello"}, CmdResponse{resp::BbsPosted{41}}, cmd::BbsPost{"Hi", "hello"},
       "posted thread #41\n"},
      {{"bbs", "post", "-s", "Hi", "hello"}, ok_answer, cmd::BbsPost{"Hi", "hello"}, "posted\n"},
      {{"bbs", "reply", "-s", "Re", "7", "yes"}, CmdResponse{resp::BbsPosted{41}}, cmd::BbsReply{7, "Re", "yes"},
       "replied in thread #7\n"},
      {{"bbs", "thread", "7"}, ok_answer, cmd::BbsThread{7}, "(thread #7 not found or empty)\n"},
      {{"-o", "json", "bbs", "flux"}, CmdResponse{resp::Snapshot{snap}}, cmd::Snapshot{},
       "{\"lines\":[\"[flux] 12\"],\"ok\":true}\n"},
      {{"bbs", "flux"}, ok_answer, cmd::Snapshot{}, "(no flux balance response)\n"},
  };
  for (const auto& c : cases) {
    const auto r = one_exchange(c.words, fake::answer(c.answer));
    EXPECT_EQ(r.run.code, 0) << testing::PrintToString(c.words) << r.run.err;
    EXPECT_EQ(r.run.out, c.out) << testing::PrintToString(c.words);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], c.want) << testing::PrintToString(c.words);
  }

  // A post with a subject but no text is refused by the usage check before any connection is made.
  auto r = one_exchange({"bbs", "post", "-s", "Hi"}, fake::answer(ok_answer));
  EXPECT_EQ(r.run.code, 1);
  EXPECT_EQ(r.run.err, "Error: usage: bbs post -s <subject> <text>\n");
  EXPECT_EQ(r.connections, 0u);

  // Bare `bbs` lists with a limit of 20 and no further filter.
  r = one_exchange({"bbs"}, fake::answer(CmdResponse{resp::BbsList{}}));
  ASSERT_FALSE(r.sent.empty()) << r.run.err;
  EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::BbsList{20, std::nullopt}}));
}

// Only the exact values `1` and `true` switch the board write away from BbsPost: the first command
// sent becomes IdCard. `yes`, `TRUE` and the empty value leave the plain BbsPost.
TEST(MessagingFake, OnlyOneAndTrueSendBoardWritesOverHttps) {
  // The IdCard answer carries a nick and a 64-character string; only the command that was sent is
  // checked here.
  const CmdResponse card{resp::IdCard{"ann", std::string(64, 'a')}};
  for (const std::string on : {"1", "true"}) {
    const auto r = one_exchange({"bbs", "post", "-s", "Hi", "hello"}, fake::answer(card), {{"TOSK_BBS_HTTP", on}});
    ASSERT_EQ(r.sent.size(), 1u) << on;
    EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::IdCard{}})) << on;
  }
  for (const std::string off : {"yes", "TRUE", ""}) {
    const auto r = one_exchange({"bbs", "post", "-s", "Hi", "hello"}, fake::answer(ok_answer), {{"TOSK_BBS_HTTP", off}});
    EXPECT_EQ(r.run.code, 0) << off << r.run.err;
    ASSERT_EQ(r.sent.size(), 1u) << off;
    EXPECT_EQ(r.sent[0], (cmd::Cmd{cmd::BbsPost{"Hi", "hello"}})) << off;
  }
}

}  // namespace
}  // namespace tosk_test::messaging_fake
