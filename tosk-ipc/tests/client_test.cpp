/*
 * Tests IpcClient against FakeDaemon, a scripted server on a real Unix socket that answers the
 * hello, reads requests, pushes frames and records what it saw. The tests cover request ids, the
 * identity declared in the hello, and skipping stray answers and stream frames while a request
 * waits. They also cover frame size limits, truncation and undecodable frames, the event and
 * record readers, and deadlines. Further tests check abstract and longest socket paths, and that
 * connect failures keep both their message and the system error number.
 */
#include "tosk_ipc/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "tosk_ipc/connect.h"
#include "tosk_ipc/testing/fake_daemon.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "test_inputs.h"

namespace tosk_ipc {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;
using tosk_ipc::testing::FakeConn;
using tosk_ipc::testing::FakeDaemon;
namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using namespace std::chrono_literals;

using tosk_test::env_of;
using tosk_test::no_env;
using tosk_test::system_event;

// event_frame wraps an event as a live stream frame; record_frame wraps it as a stored local
// record with a fixed timestamp.
IpcFrame event_frame(WireEvent ev) { return IpcFrame{IpcFrame::Event{std::move(ev)}}; }
IpcFrame record_frame(WireEvent ev) {
  return IpcFrame{IpcFrame::Record{EventRecord::local(std::move(ev), 1700000000000)}};
}
const CmdResponse whoami{resp::Whoami{"ann", "ab12", std::nullopt}};
const cmd::Cmd status_cmd{cmd::Status{}};

// Builds a 4-byte little-endian length prefix by hand, as frame_length reads it, for raw frames
// that the encoder would refuse.
Bytes le32(std::uint32_t n) { return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)}; }

// The hello takes id r1, so the two later requests get r2 and r3, and requests_sent counts all
// three.
TEST(IpcClient, IdsRunFromTheHelloOn) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    for (int i = 0; i < 2; ++i) c.send_response(IpcResponse::success(c.next_request().id, whoami));
  });
  {
    // The client lives in its own scope, so it is closed before join waits for the fake's script
    // to end.
    auto client = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->request(status_cmd).value(), whoami);
    EXPECT_EQ(client->request(cmd::Cmd{cmd::Whoami{}}).value(), whoami);
    EXPECT_EQ(client->requests_sent(), 3u);
  }
  d.join();
  ASSERT_EQ(d.seen().size(), 3u);
  EXPECT_EQ(d.seen()[0].id, "r1");
  // With no environment, the hello carries no agent label.
  EXPECT_EQ(d.seen()[0].cmd, (cmd::Cmd{cmd::Hello{std::nullopt, "tosk", "0.42.28"}}));
  EXPECT_EQ(d.seen()[1].id, "r2");
  EXPECT_EQ(d.seen()[1].cmd, status_cmd);
  EXPECT_EQ(d.seen()[2].id, "r3");
}

TEST(IpcClient, DeclaresItsIdentity) {
  struct Case {
    std::optional<ClientIdentity> identity;
    std::map<std::string, std::string> env;
    cmd::Hello want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{"TOSK_AGENT", " bot "}}, {" bot ", "tosk", "0.42.28"}},
      {std::nullopt, {{"TOSK_AGENT", " \t"}}, {std::nullopt, "tosk", "0.42.28"}},
      // The MCP server ignores TOSK_AGENT.
      {mcp_identity(), {{"TOSK_AGENT", "bot"}}, {"mcp", "tosk-mcp", "0.42.28"}},
  };
  for (const auto& c : cases) {
    FakeDaemon d([](FakeConn& conn) { conn.answer_hello(); });
    { ASSERT_TRUE(IpcClient::open(d.path(), c.identity, env_of(c.env))); }
    d.join();
    ASSERT_EQ(d.seen().size(), 1u);
    EXPECT_EQ(d.seen()[0].cmd, cmd::Cmd{c.want});
  }
}

TEST(IpcClient, AgentLabelFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // A value counts only when it is valid UTF-8 and not all whitespace, and it is then kept
  // untrimmed.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xe3\x80\x80\n", std::nullopt},  // ideographic space and a line feed
      {"\xff" "bot", std::nullopt},      // not UTF-8
      {" bot ", " bot "},                // kept exactly as set
      {"claude-code", "claude-code"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["TOSK_AGENT"] = *c.value;
    EXPECT_EQ(agent_label_from_env(env_of(env)), c.want) << c.value.value_or("<unset>");
  }
}

// While request r2 waits, the client drops an answer for another id, a live event, a record and an
// ok answer with id 0. It then returns the answer that matches.
TEST(IpcClient, DropsForeignResponsesAndEventsWhileWaiting) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    const auto id = c.next_request().id;
    c.send_response(IpcResponse::success("r99", CmdResponse{resp::Logout{true}}));
    c.send(event_frame(system_event("meanwhile")));
    c.send(record_frame(system_event("stored")));
    // Id "0" with ok = true answers nothing.
    c.send_response(IpcResponse::success("0", CmdResponse{resp::Logout{true}}));
    c.send_response(IpcResponse::success(id, whoami));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request(status_cmd).value(), whoami);
}

// With keep_stream_frames on, stream frames that arrive while a request waits are queued. The
// readers hand them out before they read the socket again.
TEST(IpcClient, KeptStreamFramesComeFirstInOrder) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    const auto id = c.next_request().id;
    c.send(record_frame(system_event("one")));
    c.send(event_frame(system_event("two")));
    c.send_response(IpcResponse::success(id, whoami));
    c.send(record_frame(system_event("three")));
    const auto id2 = c.next_request().id;
    // Past the cap, the oldest go.
    for (int i = 0; i < 260; ++i) c.send(event_frame(system_event(std::to_string(i))));
    c.send_response(IpcResponse::success(id2, whoami));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  client->keep_stream_frames(true);
  // "one" and "two" arrive before the answer and are queued; "three" arrives after it and stays on
  // the socket.
  EXPECT_EQ(client->request(status_cmd).value(), whoami);
  auto rec = client->read_record();
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->event, system_event("one"));
  EXPECT_EQ(client->read_event().value(), system_event("two"));
  // Then the socket again.
  EXPECT_EQ(client->read_event().value(), system_event("three"));
  EXPECT_EQ(client->request(status_cmd).value(), whoami);
  // The 260 events went past a queue that holds 256, so events 0 to 3 were dropped and reading
  // resumes at 4.
  for (int i = 4; i < 260; ++i) EXPECT_EQ(client->read_event().value(), system_event(std::to_string(i)));
  // The queue is empty and the script has ended, so read_frame gives none.
  auto frame = client->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(*frame);
}

// A refusal with id 0 answers the request that is still waiting, since the daemon could not read
// that request's id. The error keeps the daemon's code and text.
TEST(IpcClient, UnreadRequestRefusalAnswersThePendingRequest) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    c.next_request();
    c.send_response(IpcResponse::failure("0", "bad_frame", "deserialize ipc request"));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  auto r = client->request(status_cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "bad_frame");
  // The message is shown as "code: message".
  EXPECT_EQ(r.error().message(), "bad_frame: deserialize ipc request");
  EXPECT_EQ(IpcCallError::find(r.error()), (IpcCallError{"bad_frame", "deserialize ipc request"}));
}

// decode_response decides by ok alone. When ok is true with no response, the result is
// ShuttingDown, and any error is ignored. When ok is false, the result is the error, or "unknown:
// unknown error" when none is given, and any response is ignored.
TEST(IpcClient, DecodeResponseDecidesByOk) {
  struct Case {
    IpcResponse response;
    std::optional<CmdResponse> want;
    std::optional<IpcCallError> want_error;
  };
  const std::vector<Case> cases = {
      {IpcResponse::success("r1", whoami), whoami, std::nullopt},
      {IpcResponse{"r1", true, std::nullopt, std::nullopt}, CmdResponse{resp::ShuttingDown{true}}, std::nullopt},
      {IpcResponse{"r1", true, whoami, IpcError{"x", "ignored"}}, whoami, std::nullopt},
      {IpcResponse::failure("r1", "policy_denied", "not allowed"), std::nullopt,
       IpcCallError{"policy_denied", "not allowed"}},
      {IpcResponse{"r1", false, std::nullopt, std::nullopt}, std::nullopt, IpcCallError{"unknown", "unknown error"}},
      {IpcResponse{"r1", false, whoami, std::nullopt}, std::nullopt, IpcCallError{"unknown", "unknown error"}},
  };
  for (const auto& c : cases) {
    auto r = IpcClient::decode_response(c.response);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(IpcCallError::find(r.error()), c.want_error);
      EXPECT_EQ(r.error().message(), c.want_error->display());
    }
  }
}

// A refused hello does not fail connect_to, and later requests still work.
TEST(IpcClient, FailedHelloLeavesTheClientUsable) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello(IpcResponse::failure("r1", "unknown_command", "no such command"));
    const auto id = c.next_request().id;
    c.send_response(IpcResponse::success(id, whoami));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request(status_cmd).value(), whoami);
}

// When the daemon closes, the request fails with the client's own closed error rather than a
// daemon refusal, and later reads see a plain end.
TEST(IpcClient, ClosedDaemon) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    c.next_request();
    c.close();
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  auto r = client->request(status_cmd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_daemon_closed(r.error()));
  EXPECT_EQ(r.error().message(), "daemon closed connection");
  EXPECT_FALSE(IpcCallError::find(r.error()));
  // The readers see the same end as none.
  auto ev = client->read_event();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(*ev);
}

// When the deadline passes, the client closes its connection. The error names the wait in short
// form.
TEST(IpcClient, DeadlineExpiryAbandonsTheConnection) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    c.next_request();
    // No answer; the client gives up and closes.
    EXPECT_TRUE(c.client_closed());
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  auto r = client->request_deadline(status_cmd, 30ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "timeout");
  EXPECT_EQ(r.error().message(), "daemon did not answer within 30ms");
  EXPECT_FALSE(IpcCallError::find(r.error()));
  EXPECT_TRUE(client->closed());
}

TEST(IpcClient, AnswerWithinTheDeadlineAndHugeLimits) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    for (int i = 0; i < 2; ++i) c.send_response(IpcResponse::success(c.next_request().id, whoami));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request_deadline(status_cmd, 10s).value(), whoami);
  // Too large to add to the clock: no deadline at all.
  EXPECT_EQ(client->request_deadline(status_cmd, std::chrono::nanoseconds::max()).value(), whoami);
}

TEST(IpcClient, FrameReadingAtTheClient) {
  // Body of an event frame with a system notice: frame tag, event tag, code
  // "note", a 3-byte text length, then the text.
  constexpr std::size_t overhead = 10;
  struct Case {
    std::string name;
    std::function<void(FakeConn&)> send;
    std::string want;  // "event", "none", or an error message
  };
  const std::vector<Case> cases = {
      {"limit", [](FakeConn& c) { c.send(event_frame(system_event(std::string(max_frame_len - overhead, 'x')))); },
       "event"},
      {"over limit",
       [](FakeConn& c) {
         // The prefix claims one byte over the cap. The client refuses it before reading any body
         // and closes the connection.
         Bytes b = le32(max_frame_len + 1);
         // Bytes inside the refused body that look like a frame are never read as one.
         const Bytes inner = tosk_ipc::encode_frame(event_frame(system_event("smuggled")));
         const Bytes pre = le32(static_cast<std::uint32_t>(inner.size()));
         b.insert(b.end(), pre.begin(), pre.end());
         b.insert(b.end(), inner.begin(), inner.end());
         c.send_raw(b);
         EXPECT_TRUE(c.client_closed());
       },
       "IPC frame too large: 1048577 bytes (max 1048576)"},
      {"eof in length", [](FakeConn& c) { c.send_raw(Bytes{5, 0}); }, "none"},
      {"short body",
       [](FakeConn& c) {
         // The prefix promises 10 bytes but only 9 follow, so the body read reaches the end early.
         Bytes b = le32(10);
         b.resize(b.size() + 9, 0);
         c.send_raw(b);
       },
       "early eof"},
      {"undecodable", [](FakeConn& c) { c.send_raw(Bytes{1, 0, 0, 0, 7}); },
       "deserialize ipc frame: Failed to decode a value of the expected type"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh daemon, and the case is captured by reference for its send step.
    FakeDaemon d([&c](FakeConn& conn) {
      conn.answer_hello();
      c.send(conn);
      conn.close();
    });
    auto client = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(client);
    auto ev = client->read_event();
    if (c.want == "event") {
      ASSERT_TRUE(ev && *ev) << c.name;
      EXPECT_EQ((*ev)->kind_name(), "system");
    } else if (c.want == "none") {
      ASSERT_TRUE(ev) << c.name;
      EXPECT_FALSE(*ev) << c.name;
    } else {
      ASSERT_FALSE(ev) << c.name;
      EXPECT_EQ(ev.error().message(), c.want) << c.name;
      // Nothing after the failure is taken as a frame.
      auto next = client->read_event();
      ASSERT_TRUE(next) << c.name;
      EXPECT_FALSE(*next) << c.name;
    }
  }
}

// The readers skip answers but treat frame kinds differently: read_event accepts both kinds, while
// read_record stops at a live event.
TEST(IpcClient, EventAndRecordReaders) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    c.send_response(IpcResponse::success("r1", CmdResponse{resp::Subscribed{}}));  // a stray answer
    c.send(record_frame(system_event("one")));
    c.send(event_frame(system_event("two")));
    c.send(record_frame(system_event("three")));
    c.send(event_frame(system_event("four")));
    c.send(record_frame(system_event("five")));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  // read_event takes the event out of a record.
  EXPECT_EQ(client->read_event().value(), system_event("one"));
  EXPECT_EQ(client->read_event().value(), system_event("two"));
  auto rec = client->read_record();
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->event, system_event("three"));
  EXPECT_EQ((*rec)->prov.transport, "local");
  // A live event ends the record stream.
  rec = client->read_record();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  // read_record consumed "four" when it stopped, so the next frame is the record "five".
  auto frame = client->read_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_TRUE((*frame)->is<IpcFrame::Record>());
  frame = client->read_frame();
  ASSERT_TRUE(frame);
  // After "five" the script ends, so the stream is over.
  EXPECT_FALSE(*frame);
}

// subscribe sends Subscribe and succeeds on Subscribed. A refusal comes back as "code: message".
TEST(IpcClient, Subscribe) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    auto req = c.next_request();
    EXPECT_EQ(req.cmd, cmd::Cmd{cmd::Subscribe{}});
    c.send_response(IpcResponse::success(req.id, CmdResponse{resp::Subscribed{}}));
    req = c.next_request();
    c.send_response(IpcResponse::failure(req.id, "policy_denied", "no"));
  });
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->subscribe());
  auto again = client->subscribe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "policy_denied: no");
}

// The fake listens on an abstract name, which starts with a NUL byte.
TEST(IpcClient, AbstractSocket) {
  FakeDaemon d([](FakeConn& c) {
    c.answer_hello();
    c.send_response(IpcResponse::success(c.next_request().id, whoami));
  }, /*abstract=*/true);
  auto client = IpcClient::connect_to(d.path(), no_env);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->request(status_cmd).value(), whoami);
}

TEST(IpcClient, LongestPathsConnect) {
  // 108 bytes with the leading NUL for an abstract name, 107 for a file.
  for (const auto& [abstract, len] : {std::pair{true, std::size_t{108}}, std::pair{false, std::size_t{107}}}) {
    FakeDaemon d([](FakeConn& c) {
      c.answer_hello();
      c.send_response(IpcResponse::success(c.next_request().id, whoami));
    }, abstract, len);
    // An abstract name of 108 bytes fills sun_path without a terminator. A 107-byte file path plus
    // its NUL also fills it, so neither path needs the folder route.
    ASSERT_EQ(d.path().size(), len);
    auto client = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->request(status_cmd).value(), whoami);
  }
}

TEST(IpcClient, ConnectFailuresNameThePath) {
  const std::string hint = " — is `tosk run` running? (`tosk daemon` is an alias)";
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent-tosk-dir/d.sock",
       "could not connect to tosk daemon at /nonexistent-tosk-dir/d.sock" + hint + ": No such file or directory"},
      {std::string(1, '\0') + std::string(108, 'a'),
       "could not connect to tosk daemon at @" + std::string(108, 'a') + hint +
           ": abstract socket name must be shorter than SUN_LEN"},
      {"/" + std::string(107, 'a'),
       "could not connect to tosk daemon at /" + std::string(107, 'a') + hint + ": path must be shorter than SUN_LEN"},
      // Passes the address rules, then fails to connect.
      {"", "could not connect to tosk daemon at " + hint + ": "},
  };
  for (const auto& c : cases) {
    auto client = IpcClient::connect_to(c.path, no_env);
    ASSERT_FALSE(client);
    // Only the prefix is compared, so the system's wording after the cause is not checked.
    EXPECT_EQ(client.error().message().substr(0, c.want.size()), c.want);
  }
  // With an empty environment no socket path can be chosen, and that error comes back as is.
  auto none = IpcClient::connect(env_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no cache dir");
}

// Whether anything can listen at a path is read from the connect's error
// number, whatever context the client wraps around it.
TEST(IpcClient, AFailedConnectKeepsTheSystemErrorNumber) {
  tosk_protocol::testing::TempDir dir;
  const auto file = dir.path() / "plain";
  // A plain file, so a path below it fails with ENOTDIR.
  std::ofstream(file) << "x";
  // A socket file nobody listens on, as a killed daemon leaves it.
  const auto stale = (dir.path() / "stale.sock").string();
  {
    // bind creates the socket file. Closing it without listening leaves a file that refuses
    // connections.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = unix_address(stale);
    ASSERT_TRUE(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::optional<int> err;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "missing.sock").string(), ENOENT},
      {(file / "below-a-file.sock").string(), ENOTDIR},
      {stale, ECONNREFUSED},
      // Address errors carry no number.
      {"/" + std::string(107, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto raw = connect_unix(c.path);
    ASSERT_FALSE(raw) << c.path;
    EXPECT_EQ(connect_errno(raw.error()), c.err) << c.path;
    auto client = IpcClient::connect_to(c.path, no_env);
    ASSERT_FALSE(client) << c.path;
    // connect_to wraps the raw error in its own message, yet the code, and so the number, comes
    // through unchanged.
    EXPECT_EQ(connect_errno(client.error()), c.err) << client.error().message();
  }
  // A non-numeric suffix gives nothing, and daemon_closed lacks the prefix.
  EXPECT_EQ(connect_errno(tosk_protocol::Error("connect_failed/x", "y")), std::nullopt);
  EXPECT_EQ(connect_errno(daemon_closed()), std::nullopt);
}

// The shared fake serves scripted connections in turn and records them all;
// one beyond the scripts is closed at once.
TEST(FakeDaemon, ServesScriptsInTurnAndRecordsEveryRequest) {
  // Events pushed ahead of an answer, and a slow answer, are what a daemon
  // may do; the client skips the one and waits for the other.
  tosk_ipc::testing::Answer slow{whoami, 50ms, {event_frame(system_event("before"))}};
  // Three scripts. The first is a hello, an unasked push, then a slow answer preceded by an event.
  // The second is a hello then a refusal. The third is a hello then a close with no answer.
  FakeDaemon d({FakeDaemon::steps({tosk_ipc::testing::hello_ok(),
                                   tosk_ipc::testing::Push{{event_frame(system_event("unasked"))}}, slow}),
                FakeDaemon::hello_then(tosk_ipc::testing::refuse("policy_denied", "nope")),
                FakeDaemon::hello_then(tosk_ipc::testing::CloseUnanswered{})});
  {
    auto first = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request(status_cmd).value(), whoami);
  }
  {
    auto second = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(second);
    auto r = second->request(status_cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(IpcCallError::find(r.error()), (IpcCallError{"policy_denied", "nope"}));
  }
  {
    auto third = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(third);
    auto r = third->request(status_cmd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_daemon_closed(r.error())) << r.error().message();
  }
  {
    // The fourth connection has no script, so the fake closes it at once and the request fails.
    auto extra = IpcClient::connect_to(d.path(), no_env);
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->request(status_cmd));
  }
  d.join();
  d.stop();
  // Each connection starts its ids again at r1. The unscripted fourth connection adds nothing to
  // the log, yet it still counts among the four connections.
  EXPECT_EQ(d.log(), (std::vector<std::string>{"r1 hello", "r2 status", "r1 hello", "r2 status", "r1 hello",
                                               "r2 status"}));
  EXPECT_EQ(d.connections().size(), 4u);
}

}  // namespace
}  // namespace tosk_ipc
