// `tosk events`, `tosk wait` and `tosk inbox` as real processes against a
// real daemon signed in at the stand-in relay, fed with lobby chatter: the
// lines they print byte for byte, their exit codes, and what the inbox
// marks read.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <nlohmann/json.hpp>

#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_cli/stream/stream_line.h"

namespace tosk_test::stream_verbs_e2e {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
using Json = nlohmann::json;

// Alice signed in, in the lobby of board thread #1, where the stand-in's
// members talk.
struct InLobby {
  StandIn relay;
  Daemon alice{relay.ws_url(), "alice"};
  std::map<std::string, std::string> env;

  InLobby() {
    EXPECT_TRUE(alice.signed_in()) << alice.proc->err();
    auto cl = alice.client();
    EXPECT_TRUE(cl.request_deadline(c::BbsPost{"lobby", "thread one"}, 30s));
    EXPECT_TRUE(cl.request_deadline(c::LobbyJoin{1}, 30s));
    env = alice.env;
    env["TZ"] = "UTC";
  }
  bool say(const std::string& nick, const std::string& text) { return relay.control("say 1 " + nick + " " + text); }
};

// The object holding "text" == `text` anywhere inside `v`.
const Json* holding_text(const Json& v, const std::string& text) {
  if (v.is_object()) {
    if (auto it = v.find("text"); it != v.end() && *it == text) return &v;
  }
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (const Json* found = holding_text(child, text)) return found;
    }
  }
  return nullptr;
}

// The JSON line of `out` whose event carries `text`.
std::optional<Json> json_line_with(const std::string& out, const std::string& text) {
  std::size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    if (end == std::string::npos) break;
    auto line = Json::parse(out.substr(at, end - at), nullptr, false);
    if (!line.is_discarded() && holding_text(line, text)) return line;
    at = end + 1;
  }
  return std::nullopt;
}

// HH:MM in UTC of a time in milliseconds, as a JSON line shows it.
std::string hh_mm(const Json& ts_ms) {
  const std::time_t secs = static_cast<std::time_t>(ts_ms.get<std::uint64_t>() / 1000);
  char out[8];
  std::strftime(out, sizeof out, "%H:%M", std::gmtime(&secs));
  return out;
}

// Every line of `out` parsed; a line that is not JSON fails the test.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t at = 0;
  for (auto end = out.find('\n'); end != std::string::npos; at = end + 1, end = out.find('\n', at)) {
    lines.push_back(Json::parse(out.substr(at, end - at), nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << out.substr(at, end - at);
  }
  EXPECT_EQ(at, out.size()) << "a cut last line: " << out;
  return lines;
}

// `tosk shutdown` stops the daemon; each stream then ends with its closing line.
void shutdown_closes(const std::map<std::string, std::string>& env, std::initializer_list<Process*> streams) {
  const auto stopped = run_tosk(env, {"shutdown"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  for (Process* p : streams) {
    EXPECT_EQ(p->wait_exit(20s), 0);
    EXPECT_EQ(p->err(), "event stream closed (daemon stopped or stream taken by another session)\n");
  }
}

TEST(StreamVerbsRelay, EventsFollowLobbyChatterInEveryFormAndEndWithTheDaemon) {
  InLobby w;
  Process human({exe, "events"}, w.env);
  Process json({exe, "-o", "json", "events"}, w.env);
  // Each stream is attached once it shows a line; until then, keep talking.
  bool both = false;
  for (int i = 0; i < 100 && !both; ++i) {
    ASSERT_TRUE(w.say("carol", "ping" + std::to_string(i)));
    both = human.wait_for_stdout("ping", 200ms) && json.wait_for_stdout("ping", 200ms);
  }
  ASSERT_TRUE(both) << human.err() << json.err();
  ASSERT_TRUE(w.say("carol", "hello alice"));
  ASSERT_TRUE(json.wait_for_stdout("hello alice"));
  ASSERT_TRUE(human.wait_for_stdout("hello alice"));

  const auto record = json_line_with(json.out(), "hello alice");
  ASSERT_TRUE(record) << json.out();
  EXPECT_TRUE(record->contains("prov")) << record->dump();
  const Json& message = *holding_text(*record, "hello alice");
  const tosk_protocol::wire::WireEvent shown = tosk_protocol::wire::WireEvent::PeerMessage{
      tosk_protocol::wire::payloads::PeerMessageData{.room_id = message.at("room_id").get<std::string>(),
                                                    .from = "carol",
                                                    .text = "hello alice",
                                                    .ts = message.at("ts").get<std::uint64_t>()}};
  const std::string want = tosk_cli::stream::StreamLine::from_event(shown)->text + "\n";
  EXPECT_NE(want.find(" " + hh_mm(message.at("ts")) + " hello alice\n"), std::string::npos) << want;
  EXPECT_NE(human.out().find("\n" + want), std::string::npos) << human.out();

  shutdown_closes(w.env, {&human, &json});
}

TEST(StreamVerbsRelay, WaitReturnsWhatArrivesAndExitsFourOnNothing) {
  InLobby w;
  Process waiting({exe, "wait", "--wait", "20", "--ack"}, w.env);
  // The wait returns whatever is unread, so a message said before it
  // registered counts as well.
  ASSERT_TRUE(w.say("carol", "hi"));
  EXPECT_EQ(waiting.wait_exit(30s), 0) << waiting.err();
  EXPECT_EQ(waiting.out(), "[1] #1 carol: hi\n");

  const auto nothing = run_tosk(w.env, {"wait"});
  EXPECT_EQ(nothing.code, 4) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  const auto json = run_tosk(w.env, {"-o", "json", "wait"});
  EXPECT_EQ(json.code, 4) << json.err;
  const auto parsed = Json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(parsed.at("recv").at("messages"), Json::array());
}

// The re-attached `recv` reaches the new daemon before its sign-in, while it
// still files into the partition of no nick; the lobby lines come after.
TEST(StreamVerbsRelay, WaitReattachesToADaemonStartedAfterTheFirstWasKilled) {
  InLobby w;
  auto env = w.env;
  env.erase("TOSK_NO_SPAWN");
  // Long enough for a new daemon to start and sign in on a loaded machine;
  // the wait returns as soon as the message is there.
  Process waiting({exe, "wait", "--wait", "90"}, env);
  // Once the wait holds its connection, its daemon dies.
  bool connected = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !connected && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& held : held_descriptors(waiting.pid())) connected |= held.target.rfind("socket:", 0) == 0;
  }
  ASSERT_TRUE(connected);
  // The `recv` follows the `hello` answer at once; nothing outside shows
  // when it was sent, so allow it a generous moment.
  std::this_thread::sleep_for(2s);
  w.alice.proc->signal(SIGKILL);
  ASSERT_EQ(w.alice.proc->wait_exit(10s), -SIGKILL);
  // The client starts a new daemon in the same world; once signed in again
  // it rejoins the lobby when told to.
  bool rejoined = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !rejoined && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    auto cl = tosk_ipc::IpcClient::open(w.alice.world.socket().string(), std::nullopt, tosk_ipc::testing::env_of(env));
    if (!cl) continue;
    auto st = cl->request_deadline(c::Status{}, 10s);
    const auto* s = st ? st->get_if<tosk_protocol::resp::Status>() : nullptr;
    if (s == nullptr || s->value.relay != "connected" || !s->value.authenticated) continue;
    rejoined = bool(cl->request_deadline(c::LobbyJoin{1}, 10s));
  }
  ASSERT_TRUE(rejoined) << waiting.err();
  // Said until the wait returns: the lobby may take a moment to count her in.
  std::optional<int> code;
  for (int i = 0; i < 80 && !code; ++i) {
    ASSERT_TRUE(w.say("carol", "later"));
    code = waiting.wait_exit(500ms);
  }
  EXPECT_EQ(code, 0) << waiting.err();
  EXPECT_EQ(waiting.err(), "tosk wait: daemon restarted mid-wait — re-attaching (1/3)\n");
  EXPECT_NE(waiting.out().find("#1 carol: later\n"), std::string::npos) << waiting.out();
  const auto stopped = run_tosk(w.env, {"shutdown"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

TEST(StreamVerbsRelay, InboxListsCountsThenMarksReadWhatAConversationShowed) {
  InLobby w;
  ASSERT_TRUE(w.say("carol", "c1"));
  ASSERT_TRUE(w.say("dan", "d1"));
  // Both stored before the listing.
  Process waiting({exe, "wait", "--wait", "20", "--max", "50"}, w.env);
  ASSERT_TRUE(waiting.wait_for_stdout("d1", 30s)) << waiting.err();
  (void)waiting.wait_exit(10s);

  const auto counts = run_tosk(w.env, {"inbox"});
  EXPECT_EQ(counts.code, 0) << counts.err;
  EXPECT_NE(counts.out.find("#1"), std::string::npos) << counts.out;
  EXPECT_NE(counts.out.find("2 unread"), std::string::npos) << counts.out;

  const auto shown = run_tosk(w.env, {"inbox", "#1"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("carol: c1"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("dan: d1"), std::string::npos) << shown.out;

  // Everything shown was this conversation's: all of it is read now.
  const auto after = run_tosk(w.env, {"wait"});
  EXPECT_EQ(after.code, 4) << after.out << after.err;
}

// Alice signed in, with bob and carol able to seal direct messages to her.
// Her daemon logs at debug level so that a test sees a stream attach.
struct ToAlice {
  StandIn relay;
  Daemon alice{relay.ws_url(), "alice", {{"TOSK_LOG", "debug"}}};
  Daemon bob{relay.ws_url(), "bob"};
  Daemon carol{relay.ws_url(), "carol"};
  std::map<std::string, std::string> env;
  tosk_ipc::IpcClient arrivals = alice.client();

  ToAlice() {
    for (Daemon* d : {&alice, &bob, &carol}) EXPECT_TRUE(d->signed_in()) << d->proc->err();
    EXPECT_TRUE(relay.prekeys_published("alice"));
    EXPECT_TRUE(arrivals.subscribe());
    env = alice.env;
    env["TZ"] = "UTC";
  }

  // Waits until alice's daemon has taken `n` stream attach requests in all.
  bool attaches(std::size_t n) {
    return alice.proc->wait_for_stderr(
        [&](const std::string& err) {
          std::size_t seen = 0;
          for (auto at = err.find("cmd=attach"); at != std::string::npos; at = err.find("cmd=attach", at + 1)) ++seen;
          return seen >= n;
        },
        20s);
  }

  // `from` sends alice `text`; true once her daemon has published it.
  bool dm(Daemon& from, const std::string& text) {
    auto sent = from.dm("alice", text);
    EXPECT_TRUE(sent) << sent.error().message();
    if (!sent) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto ev = arrivals.read_event(deadline);
      if (!ev || !*ev) return false;
      const auto* got = (*ev)->get_if<tosk_protocol::wire::WireEvent::Dm>();
      if (got != nullptr && got->value.text == text) return true;
    }
  }
};

TEST(StreamVerbsRelay, EventsShowADirectMessageInEveryFormAndEndWithTheDaemon) {
  ToAlice w;
  Process human({exe, "events"}, w.env);
  ASSERT_TRUE(w.attaches(1)) << human.err();
  Process json({exe, "-o", "json", "events"}, w.env);
  ASSERT_TRUE(w.attaches(2)) << json.err();
  ASSERT_TRUE(w.dm(w.bob, "hi"));
  ASSERT_TRUE(json.wait_for_stdout("hi")) << json.err();
  ASSERT_TRUE(human.wait_for_stdout("hi")) << human.err();

  // Filing it queues alice's acknowledgement to bob, which shows as relay
  // state; the message itself is one line.
  std::vector<Json> lines;
  for (auto& line : json_lines(json.out())) {
    const auto& event = line.at("event");
    if (!event.contains("RelayState") && !event.contains("Auth")) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), 1u) << json.out();
  EXPECT_EQ(lines[0].at("prov").at("from"), "bob") << lines[0].dump();
  const Json* message = holding_text(lines[0], "hi");
  ASSERT_NE(message, nullptr) << lines[0].dump();
  EXPECT_EQ(human.out(), "[bob→you] " + hh_mm(message->at("ts")) + " hi\n");

  shutdown_closes(w.env, {&human, &json});
}

TEST(StreamVerbsRelay, ASnapshotSinceTheFirstOfTwoDirectMessagesShowsTheSecond) {
  ToAlice w;
  ASSERT_TRUE(w.dm(w.bob, "first"));
  // Seconds apart, as a person would write them.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(w.dm(w.bob, "second"));

  const auto all = run_tosk(w.env, {"-o", "json", "events", "--no-follow"});
  ASSERT_EQ(all.code, 0) << all.err;
  const auto first = json_line_with(all.out, "first");
  ASSERT_TRUE(first) << all.out;
  ASSERT_TRUE(json_line_with(all.out, "second")) << all.out;

  const auto since = run_tosk(
      w.env, {"-o", "json", "events", "--no-follow", "--since", std::to_string(first->at("ts").get<std::uint64_t>())});
  ASSERT_EQ(since.code, 0) << since.err;
  const auto lines = json_lines(since.out);
  ASSERT_EQ(lines.size(), 1u) << since.out;
  EXPECT_NE(holding_text(lines[0], "second"), nullptr) << since.out;
}

TEST(StreamVerbsRelay, WaitPrintsADirectMessageWithItsSeq) {
  ToAlice w;
  Process waiting({exe, "wait", "--wait", "10"}, w.env);
  // Unread counts whenever it came, so the order against the wait's own
  // request does not matter.
  ASSERT_TRUE(w.dm(w.bob, "hi"));
  EXPECT_EQ(waiting.wait_exit(30s), 0) << waiting.err();
  EXPECT_EQ(waiting.out(), "[1] @bob bob: hi\n");
}

// Whether `p` holds a connection to a socket, within 10 s.
bool holds_a_socket(const Process& p) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& held : held_descriptors(p.pid())) {
      if (held.target.rfind("socket:", 0) == 0) return true;
    }
  }
  return false;
}

// `--ack` marks read only what reached the reader: a wait killed before the
// message came leaves it unread for the next one, in every output form; a
// wait still there prints it in its usual form and marks it read.
TEST(StreamVerbsRelay, AWaitMarksReadOnlyWhatItPrinted) {
  ToAlice w;
  for (const std::string format : {"json", "human"}) {
    SCOPED_TRACE(format);
    const std::string text = "while nobody waited (" + format + ")";
    Process killed({exe, "-o", format, "wait", "--wait", "20", "--ack", "--convo", "@bob"}, w.env);
    ASSERT_TRUE(holds_a_socket(killed));
    // Its `recv` follows the `hello` answer at once; nothing outside shows
    // when it was sent, so it is given a moment, as a user's would be.
    std::this_thread::sleep_for(1s);
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait_exit(10s), -SIGKILL);
    ASSERT_TRUE(w.dm(w.bob, text));
    // The daemon's answer to the killed wait has had its time to go nowhere.
    std::this_thread::sleep_for(1s);
    const auto later = run_tosk(w.env, {"wait", "--convo", "@bob"});
    EXPECT_EQ(later.code, 0) << later.err;
    EXPECT_NE(later.out.find("bob: " + text + "\n"), std::string::npos) << later.out;

    const auto read = run_tosk(w.env, {"-o", format, "wait", "--wait", "20", "--ack", "--convo", "@bob"});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.err, "");
    if (format == "json") {
      const auto parsed = Json::parse(read.out, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << read.out;
      ASSERT_EQ(parsed.at("recv").at("messages").size(), 1u) << read.out;
      EXPECT_EQ(parsed.at("recv").at("messages")[0].at("text"), text);
    } else {
      EXPECT_EQ(read.out.substr(read.out.find(' ')), " @bob bob: " + text + "\n");
    }
    const auto after = run_tosk(w.env, {"wait", "--convo", "@bob"});
    EXPECT_EQ(after.code, 4) << after.out << after.err;
  }
}

// A conversation's listing marks read only the unread records it showed
// before the first of another conversation: carol's message in between, and
// bob's after it, are still there for `tosk wait`.
TEST(StreamVerbsRelay, InboxOfOneConversationMarksReadOnlyWhatItShowedFirst) {
  ToAlice w;
  ASSERT_TRUE(w.dm(w.bob, "b1"));
  ASSERT_TRUE(w.dm(w.carol, "c1"));
  ASSERT_TRUE(w.dm(w.bob, "b2"));

  const auto counts = run_tosk(w.env, {"inbox"});
  EXPECT_EQ(counts.code, 0) << counts.err;
  // One line per conversation, then the consumer the counts are against.
  EXPECT_NE(counts.out.find("@bob  2 unread\n"), std::string::npos) << counts.out;
  EXPECT_NE(counts.out.find("@carol  1 unread\n"), std::string::npos) << counts.out;
  EXPECT_EQ(std::count(counts.out.begin(), counts.out.end(), '\n'), 3) << counts.out;
  EXPECT_NE(counts.out.find("\n(unread is relative to consumer 'default' "), std::string::npos) << counts.out;

  const auto shown = run_tosk(w.env, {"inbox", "bo"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "[1] bob: b1\n[3] bob: b2\n");

  const auto after = run_tosk(w.env, {"wait"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.out, "[2] @carol carol: c1\n[3] @bob bob: b2\n");
}

}  // namespace
}  // namespace tosk_test::stream_verbs_e2e
