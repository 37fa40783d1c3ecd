// `tosk run` as a real process in a temporary world: start-up, the ready
// line, the files it makes, single instance, signals and shutdown.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>

#include "daemon_client.h"
#include "daemon_process.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/testing/env.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;


// The client library's view of a test process's environment.

std::string ready_line(const World& w) {
  // The daemon under w.env() prints exactly this one line on stdout. The relay it names is the one
  // that environment gives it.
  return "tosk daemon ready (socket: " + w.socket().string() + ", relay: wss://127.0.0.1:9/ws)\n";
}

// Starts a daemon in a fresh World, checks its stdout, the key files it writes and the modes of
// those files and of its socket, then stops it with SIGTERM and checks the log order.
TEST(DaemonProcess, StartsPrintsReadyAndStopsOnSigterm) {
  World w;
  Process d({exe, "run"}, w.env());
  // Waits only for the prefix; the exact comparison on the next line then proves nothing else was
  // printed. Streaming d.err() shows the daemon's log when the assertion fails.
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  EXPECT_EQ(d.out(), ready_line(w));

  EXPECT_EQ(fs::file_size(w.home() / "identity.dat"), 32u);
  // 0600 means only the owner may read or write the key file.
  EXPECT_EQ(file_mode(w.home() / "identity.dat"), 0600u);
  // A fresh signed prekey: 72 bytes, no previous key (the last 32 are zero).
  const auto prekey = tosk_protocol::testing::read_file(w.home() / "signed-prekey.dat");
  ASSERT_EQ(prekey.size(), 72u);
  EXPECT_TRUE(std::all_of(prekey.begin() + 40, prekey.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(file_mode(w.home() / "signed-prekey.dat"), 0600u);
  EXPECT_EQ(file_mode(w.socket()), 0600u);
  // Owner-only modes on the socket and its directory. ConnectionFromAnotherUserIsRefused loosens
  // these so that only the daemon's peer check is left.
  EXPECT_EQ(file_mode(w.socket().parent_path()), 0700u);

  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  // A clean stop removes the socket file; StaleSocketAfterKillIsReplaced covers the case where it
  // is left behind.
  EXPECT_FALSE(fs::exists(w.socket()));
  const auto& log = d.err();
  const auto starting = log.find("tosk daemon starting");
  const auto term = log.find("SIGTERM received");
  const auto down = log.find("daemon shutting down");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(term, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  // find returns the first occurrence of each line, so comparing positions checks the order:
  // starting, then the signal, then the shutdown.
  EXPECT_LT(starting, term);
  EXPECT_LT(term, down);
}

TEST(DaemonProcess, DaemonAliasAndSigintStopCleanly) {
  World w;
  // "daemon" is accepted in place of "run".
  Process d({exe, "daemon"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.signal(SIGINT);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_NE(d.err().find("SIGINT received"), std::string::npos) << d.err();
  EXPECT_FALSE(fs::exists(w.socket()));
}

TEST(DaemonProcess, JsonOutputAcknowledgesAfterShutdown) {
  World w;
  Process d({exe, "-o", "json", "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  // out() is read after the exit, so the JSON acknowledgement follows the plain-text ready line
  // and is written only once the shutdown has finished.
  EXPECT_EQ(d.out(), ready_line(w) + "{\"ok\":true}\n");
}

TEST(DaemonProcess, SecondDaemonIsRefusedAndFirstKeepsServing) {
  World w;
  Process first({exe, "run"}, w.env());
  ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();

  Process second({exe, "run"}, w.env());
  // The second start never gets ready; it exits 1 at once with nothing on stdout.
  ASSERT_EQ(second.wait_exit(), 1) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_NE(second.err().find("Error: another tosk daemon is already running on " + w.socket().string() +
                              " (use `tosk shutdown` to stop it first)"),
            std::string::npos)
      << second.err();

  // The refused start leaves the running daemon's socket in place.
  EXPECT_TRUE(fs::exists(w.socket()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(DaemonProcess, StaleSocketAfterKillIsReplaced) {
  World w;
  {
    Process killed({exe, "run"}, w.env());
    ASSERT_TRUE(killed.wait_for_stdout("tosk daemon ready")) << killed.err();
    killed.signal(SIGKILL);
    // This is how wait_exit reports a death by SIGKILL.
    ASSERT_EQ(killed.wait_exit(), -SIGKILL);
  }
  ASSERT_TRUE(fs::exists(w.socket())) << "a killed daemon leaves its socket file";
  Process next({exe, "run"}, w.env());
  // A leftover socket with no listener behind it is replaced. A socket that a live daemon answers
  // on is refused instead.
  ASSERT_TRUE(next.wait_for_stdout("tosk daemon ready")) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0);
}

TEST(DaemonProcess, RegularFileAtSocketPathIsKeptAndStartRefused) {
  World w;
  fs::create_directories(w.socket().parent_path());
  // A regular file where the socket should be, which the daemon must not delete.
  std::ofstream(w.socket()) << "not a socket";
  Process d({exe, "run"}, w.env());
  ASSERT_EQ(d.wait_exit(), 1) << d.err();
  EXPECT_NE(d.err().find("Error: refusing to replace " + w.socket().string() + ": it is not a socket"),
            std::string::npos)
      << d.err();
  std::ifstream in(w.socket());
  // The contents are unchanged, which shows the file was never touched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a socket");
}

TEST(DaemonProcess, PlaintextRelayIsRefusedBeforeStarting) {
  // Runs the same refusal under plain output and under JSON output.
  for (const bool json : {false, true}) {
    World w;
    auto env = w.env();
    env["TOSK_SERVER"] = "ws://127.0.0.1:9/ws";
    std::vector<std::string> args{exe, "run"};
    // Global options go before the subcommand, so they are inserted at index 1.
    if (json) args.insert(args.begin() + 1, {"-o", "json"});
    Process d(args, env);
    ASSERT_EQ(d.wait_exit(), 1) << d.err();
    EXPECT_EQ(d.err().find("tosk daemon starting"), std::string::npos) << d.err();
    EXPECT_NE(d.err().find("Error: "), std::string::npos) << d.err();
    // The check fails before any identity is created.
    EXPECT_FALSE(fs::exists(w.home() / "identity.dat"));
    if (json) {
      // rfind(prefix, 0) == 0 is a starts-with test; only the start of the error object is
      // checked, not its message.
      EXPECT_EQ(d.out().rfind("{\"error\":{\"code\":1,\"kind\":null,\"message\":", 0), 0u) << d.out();
    } else {
      EXPECT_EQ(d.out(), "");
    }
  }
}

TEST(DaemonProcess, OverrideAllowsPlaintextRelay) {
  World w;
  auto env = w.env();
  env["TOSK_SERVER"] = "ws://127.0.0.1:9/ws";
  env["TOSK_INSECURE_TRANSPORT"] = "1";
  Process d({exe, "run"}, env);
  ASSERT_TRUE(d.wait_for_stdout("relay: ws://127.0.0.1:9/ws)")) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_ipc::IpcFrame;

TEST(DaemonProcess, ServesTheClientProtocolAndStopsOnShutdown) {
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  // Converts the World environment into the type the IPC client library takes.
  const auto env = tosk_ipc::testing::env_of(w.env());

  // `open` declares the caller with `hello` (request r1) before anything else.
  auto opened = tosk_ipc::IpcClient::open(w.socket().string(), tosk_ipc::ClientIdentity{std::nullopt, "tosk"}, env);
  ASSERT_TRUE(opened) << opened.error().message();
  tosk_ipc::IpcClient& cl = *opened;
  EXPECT_EQ(cl.requests_sent(), 1u);

  // Each request waits at most 5 s, so a hung daemon fails the test instead of stalling it.
  auto status = cl.request_deadline(c::Status{}, 5s);
  ASSERT_TRUE(status) << status.error().message();
  const auto* s = status->get_if<resp::Status>();
  ASSERT_TRUE(s);
  // No login has happened yet, so the default nick is shown and the status is unauthenticated.
  EXPECT_EQ(s->value.nick, "anon");
  // The relay link keeps trying the unreachable relay of the test world.
  EXPECT_TRUE(s->value.relay == "down" || s->value.relay == "reconnecting") << s->value.relay;
  EXPECT_FALSE(s->value.authenticated);

  ASSERT_TRUE(cl.subscribe());
  auto rec = cl.request_deadline(c::AttachRecords{}, 5s);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(*rec, tosk_protocol::CmdResponse(resp::AttachResult{true, false, std::nullopt}));

  // A second connection signs in; the attached one sees the sign-in start.
  auto admin = tosk_ipc::IpcClient::connect_to(w.socket().string(), env);
  ASSERT_TRUE(admin) << admin.error().message();
  auto login = admin->request_deadline(c::Login{"alice", "tok"}, 5s);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, tosk_protocol::CmdResponse(resp::Login{true, "alice"}));
  bool saw_sign_in = false;
  // Skips any other records until an Auth event that is neither authenticated nor errored, which
  // means sign-in has started. The ASSERT inside ends the test on a timeout or an end of stream.
  while (!saw_sign_in) {
    auto record = cl.read_record(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(record && *record) << (record ? "end of stream" : record.error().message());
    const auto* auth = (*record)->event.get_if<tosk_protocol::wire::WireEvent::Auth>();
    saw_sign_in = auth != nullptr && !auth->value.authenticated && !auth->value.auth_error;
  }

  // Then it asks the daemon to stop; the attached connection sees the end.
  auto bye = admin->request_deadline(c::Shutdown{}, 5s);
  ASSERT_TRUE(bye) << bye.error().message();
  EXPECT_EQ(*bye, tosk_protocol::CmdResponse(resp::ShuttingDown{true}));
  // The ShuttingDown reply arrives before the process exits, so the reply is received first and
  // only then is the exit awaited.
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_NE(d.err().find("shutdown requested via IPC"), std::string::npos) << d.err();
  EXPECT_FALSE(fs::exists(w.socket()));
  // Drains frames until read_frame returns an empty value, the end of the stream. An error or
  // timeout fails the test, so this proves the daemon closed the attached connection.
  for (;;) {
    auto f = cl.read_frame(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(f) << f.error().message();
    if (!*f) break;
  }
}

// The next frame on a raw connection, when it is a response.
std::optional<tosk_ipc::IpcResponse> next_response(tosk_ipc::FrameStream& raw) {
  // A read error, an end of stream, an undecodable body and a non-response frame all give nullopt.
  // Callers only assert that a response is there.
  auto body = raw.read_body(std::chrono::steady_clock::now() + 5s);
  if (!body || !*body) return std::nullopt;
  auto frame = tosk_ipc::decode_frame(**body);
  if (!frame) return std::nullopt;
  auto* r = frame->get_if<IpcFrame::Response>();
  if (!r) return std::nullopt;
  return std::move(r->value);
}

// Sends bad frames on raw connections: an undecodable body, which the connection survives, and an
// oversized length, which closes the connection.
TEST(DaemonProcess, BadFramesOverTheRealSocket) {
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();

  {
    // A garbage body is refused and the connection keeps serving.
    const int fd = connect_socket(w.socket().string());
    ASSERT_GE(fd, 0);
    tosk_ipc::FrameStream raw(fd);
    // These bytes do not decode as a request, so no request id can be taken from them and the
    // error reply carries the id "0".
    ASSERT_TRUE(raw.write_frame(tosk_protocol::Bytes{0xee, 0xee, 0xee}));
    const auto r = next_response(raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "0");
    EXPECT_EQ(r->error->code, "bad_frame");
    EXPECT_EQ(r->error->message, "deserialize ipc request");
    // The same connection still answers a valid request after the error.
    ASSERT_TRUE(raw.write_frame(tosk_ipc::encode_request({"r9", c::Whoami{}})));
    const auto ok = next_response(raw);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, "r9");
    EXPECT_TRUE(ok->ok);
  }
  {
    // An announced length over 1 MiB is refused and the connection closes.
    const int fd = connect_socket(w.socket().string());
    ASSERT_GE(fd, 0);
    tosk_ipc::FrameStream raw(fd);
    std::uint8_t prefix[4];
    // The length is one byte over the maximum named in the expected message. Only the 4-byte
    // prefix is sent, so the daemon refuses on the length alone.
    tosk_ipc::store_frame_length(prefix, 1048577);
    ASSERT_EQ(::write(fd, prefix, 4), 4);
    const auto r = next_response(raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "0");
    EXPECT_EQ(r->error->code, "bad_frame");
    EXPECT_EQ(r->error->message, "IPC frame too large: 1048577 bytes (max 1048576)");
    auto after = raw.read_body(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(after);
    // An empty body with no error means end of stream.
    EXPECT_FALSE(*after) << "the connection should have closed";
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// Run as another user by the test below: connects, asks for status, and
// expects the daemon to close the connection without an answer.
TEST(UidProbe, RefusedWithoutAnAnswer) {
  const char* path = std::getenv("TOSK_E2E_PROBE_SOCKET");
  // Without the variable this test skips, so it does nothing in a normal run.
  // ConnectionFromAnotherUserIsRefused sets the variable and reruns this binary filtered to it.
  if (path == nullptr) GTEST_SKIP() << "only run as the other user's probe";
  DaemonClient cl(path);
  ASSERT_TRUE(cl.connected()) << "the probe could not reach the socket";
  (void)cl.try_send(c::Status{});  // fails once the daemon has hung up
  // No frame and no timeout means the daemon closed the connection rather than staying silent.
  EXPECT_FALSE(cl.next_frame());
  EXPECT_FALSE(cl.timed_out);
}

TEST(DaemonProcess, ConnectionFromAnotherUserIsRefused) {
  // Only root can switch to another user through runuser.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/sbin/runuser") && !fs::exists("/sbin/runuser")) GTEST_SKIP() << "no runuser";
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  // Loosen the modes so that only the daemon's own peer check stands.
  fs::permissions(w.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(w.socket().parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The directories keep only traverse permission for others, while the socket gets every
  // permission. File modes therefore no longer stop "nobody" from connecting.
  fs::permissions(w.socket(), fs::perms::all);

  // The path of this test binary, so that it can be rerun as "nobody".
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto env = w.env();
  env["TOSK_E2E_PROBE_SOCKET"] = w.socket().string();
  Process probe({"/usr/sbin/runuser", "-u", "nobody", "--", self, "--gtest_filter=UidProbe.*"}, env);
  const auto code = probe.wait_exit(20s);
  // Exit code 126 is treated, like the "could not be executed" message, as the binary not being
  // runnable as that user.
  if (probe.out().find("could not be executed") != std::string::npos || code == 126) {
    GTEST_SKIP() << "the test binary cannot run as nobody here";
  }
  EXPECT_EQ(code, 0) << probe.out() << probe.err();
  EXPECT_NE(probe.out().find("[  PASSED  ] 1 test"), std::string::npos) << probe.out();
  // A skipped probe would also exit 0, so the test requires one passed test and no skip.
  EXPECT_EQ(probe.out().find("SKIPPED"), std::string::npos) << probe.out();

  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0);
  // The log is read after the exit, so the refusal line has had time to be written.
  EXPECT_NE(d.err().find("ipc connection from another user refused"), std::string::npos) << d.err();
}

TEST(EntryProcess, VersionHelpAndUsageErrors) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has;
  };
  // Each case gives the arguments, the expected exit code and a substring of stdout. An empty
  // substring matches any output. An unknown subcommand and an extra argument both exit 2.
  const Case cases[] = {
      {{exe, "--version"}, 0, "tosk 0.42.28\n"},
      {{exe, "--help"}, 0, "Usage: tosk"},
      {{exe, "frobnicate"}, 2, ""},
      {{exe, "run", "extra"}, 2, ""},
  };
  for (const auto& c : cases) {
    Process p(c.args, w.env());
    // The last argument labels the case that failed.
    EXPECT_EQ(p.wait_exit(), c.code) << c.args.back();
    EXPECT_NE(p.out().find(c.out_has), std::string::npos) << p.out();
  }
}

}  // namespace
}  // namespace tosk_test
