// The record a daemon leaves in its home's lock file, read back by a daemon
// refused the home, and the refusal made of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/daemon/home_holder.h"
#include "tosk_daemon/daemon/home_lock.h"
#include "tosk_protocol/display.h"

namespace tosk_daemon {
namespace {

namespace fs = std::filesystem;
using tosk_config::testing::TempHome;

// Only the two fields a record carries, so the cases can compare them without the answers flag.
struct Parsed {
  std::optional<pid_t> pid;
  std::optional<std::string> socket;
};

// Returns nullopt when parse_home_holder refuses the text, and otherwise its pid and socket. Along
// the way it checks that no accepted record claims an answering socket.
std::optional<Parsed> parsed(std::string_view text) {
  auto h = parse_home_holder(text);
  if (!h) return std::nullopt;
  EXPECT_FALSE(h->answers) << "parsing tries no socket";
  return Parsed{h->pid, h->socket};
}

// Each case says whether parse_home_holder accepts the text whole, and for accepted texts it gives
// the exact pid and socket. Taken together, the cases require the pid line first. The pid must be
// plain decimal from 1 up to 2147483647. Each line ends in a bare newline. A socket line is
// optional, absolute, non-empty, free of NUL bytes and given once. A record whose socket path is
// home_holder_max_bytes long is refused.
TEST(HomeHolder, ARecordIsReadWholeOrNotAtAll) {
  struct Case {
    std::string text;
    bool whole;
    // Refused cases leave pid and socket at these defaults; the loop skips them before they are
    // read.
    pid_t pid = 0;
    std::optional<std::string> socket;
  };
  const Case cases[] = {
      {"pid 4242\nsocket /run/user/1000/tosk.sock\n", true, 4242, "/run/user/1000/tosk.sock"},
      {"pid 4242\n", true, 4242, std::nullopt},
      {"pid 2147483647\nsocket /a b/'c'\n", true, 2147483647, "/a b/'c'"},
      // What a reader catches of a record half written, or an older daemon's
      // empty file.
      {"", false},
      {"pid 42", false},
      {"pid 4242\nsocket /run/user/1000/tos", false},
      {"pid 4242\nsock", false},
      // Fields it did not write.
      {"pid 0\n", false},
      {"pid -1\n", false},
      {"pid +7\n", false},
      {"pid 2147483648\n", false},
      {"pid 99999999999999999999\n", false},
      {"pid 7x\n", false},
      {"pid \n", false},
      {"pid  7\n", false},
      {"PID 7\n", false},
      {"pid 7\r\n", false},
      {"pid 7\nsocket relative/tosk.sock\n", false},
      {"pid 7\nsocket \n", false},
      {std::string("pid 7\nsocket /a\0b\n", 18), false},
      {"pid 7\nsocket /a\nsocket /b\n", false},
      {"pid 7\n\n", false},
      {"socket /a\npid 7\n", false},
      {"pid 7\nsocket /" + std::string(home_holder_max_bytes, 'a') + "\n", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows the text escaped, so the NUL, carriage-return and long cases read
    // plainly in a failure.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto got = parsed(c.text);
    // ASSERT stops the case at a mismatch, so a refused text is never dereferenced below.
    ASSERT_EQ(got.has_value(), c.whole);
    if (!got) continue;
    EXPECT_EQ(got->pid, c.pid);
    EXPECT_EQ(got->socket, c.socket);
  }
}

// Each socket is encoded with pid 4242 and parsed back. A relative socket is stored absolute
// against the writer's working folder. An empty name, one starting with a NUL byte, or one holding
// a newline is dropped, leaving a record with the pid alone.
TEST(HomeHolder, EncodedRecordsReadBack) {
  // Captured once as the base the writer joins "rel/s.sock" onto.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string socket;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {"/run/user/1000/tosk.sock", "/run/user/1000/tosk.sock"},
      // Another daemon's reader has another working folder.
      {"rel/s.sock", cwd + "/rel/s.sock"},
      {"", std::nullopt},
      {std::string("\0abstract", 9), std::nullopt},
      {"/a\nb.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.socket));
    const auto got = parsed(encode_home_holder(4242, c.socket));
    // Every encoding parses, even one whose socket was left out.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pid, 4242);
    EXPECT_EQ(got->socket, c.recorded);
  }
}

// home_taken_text builds the refusal from a HomeHolder given as {pid, socket, answers}. A
// `TOSK_SOCKET=... tosk shutdown` command appears only when the socket answers and prints without
// escapes. A single quote in the path becomes '\'' inside the single-quoted word. Control bytes
// are shown as \x escapes and drop the command. A holder with no pid says only "stop it first".
TEST(HomeHolder, TheRefusalSaysWhatIsKnownAndGivesOnlyACommandThatWorks) {
  // Only text here: nothing on disk is read.
  const fs::path home = "/home/u/.tosk";
  struct Case {
    HomeHolder holder;
    std::string text;
  };
  const Case cases[] = {
      {{4242, "/run/user/1000/tosk.sock", true},
       "another tosk daemon (process 4242) is already using /home/u/.tosk, listening on /run/user/1000/tosk.sock "
       "(use `TOSK_SOCKET='/run/user/1000/tosk.sock' tosk shutdown` to stop it first)"},
      {{4242, "/tmp/it's here/tosk.sock", true},
       "another tosk daemon (process 4242) is already using /home/u/.tosk, listening on /tmp/it's here/tosk.sock "
       "(use `TOSK_SOCKET='/tmp/it'\\''s here/tosk.sock' tosk shutdown` to stop it first)"},
      // Still starting, or stuck: nothing answers there to be asked.
      {{4242, "/run/user/1000/tosk.sock", false},
       "another tosk daemon (process 4242) is already using /home/u/.tosk, not answering on "
       "/run/user/1000/tosk.sock (stop process 4242 first)"},
      // A path shown escaped, pasted back, names another file.
      {{4242, "/tmp/a\x1b]0;x\a/tosk.sock", true},
       "another tosk daemon (process 4242) is already using /home/u/.tosk, listening on "
       "/tmp/a\\x1b]0;x\\x07/tosk.sock (stop process 4242 first)"},
      {{4242, std::nullopt, false}, "another tosk daemon (process 4242) is already using /home/u/.tosk (stop process "
                                    "4242 first)"},
      {{}, "another tosk daemon is already using /home/u/.tosk (stop it first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(home_taken_text(home, c.holder), c.text);
  }
}

// The quoted socket, through a real shell, reaches `tosk` as it was.
TEST(HomeHolder, TheCommandCarriesTheSocketThroughAShell) {
  // Paths with quotes, spaces, $, backticks, ;, |, a backslash, a glob and non-ASCII bytes, each
  // of which a careless quoting would change.
  const std::string paths[] = {"/run/user/1000/tosk.sock", "/tmp/it's/tosk.sock", "/tmp/a b/$HOME/`id`/x;y|z",
                               "/tmp/''/\\n/*", "/tmp/é/\"q\"/tosk.sock"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // answers is true so the text carries the command.
    const std::string text = home_taken_text("/h", {1, path, true});
    const auto from = text.find("(use `");
    const auto to = text.find("` to stop it first)");
    ASSERT_NE(from, std::string::npos) << text;
    // The 6 skips the six characters of "(use `"; the length ends the command just before the
    // closing backtick.
    const std::string command = text.substr(from + 6, to - from - 6);
    // `tosk` stands in as a function printing the socket it was given.
    const std::string script = "tosk() { printf %s \"$TOSK_SOCKET\"; }; " + command;
    // popen hands this to a shell that runs /bin/sh with the quoted script. The command is
    // therefore parsed by the inner shell exactly as a user's shell would parse it.
    const std::string shell = "/bin/sh -c " + tosk_protocol::shell_quote(script);
    FILE* out = ::popen(shell.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string got;
    char buf[256];
    // Reads until fread returns 0 at end of output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) got.append(buf, n);
    // A zero status means the shell ran the command without error.
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(got, path);
  }
}

// A listening Unix socket at `path`, closed with the object.
class Listening {
 public:
  // The descriptor is made in the initializer. bind and listen use EXPECT, so a failure is
  // reported while the test goes on. addr is zeroed and strncpy copies at most one byte less than
  // sun_path, so the name stays NUL-terminated; a longer path is cut short.
  explicit Listening(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Nothing here ever accepts. Being bound and listening is what lets a connect to the path
    // succeed.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listening() { ::close(fd_); }
  // Not copyable, so the descriptor is closed by one object only.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  int fd_;
};

// Forks a child that exits at once, then reaps it. The returned pid names no live process, not
// even a zombie, unless the system hands it out again.
pid_t a_finished_process() {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so the child's copy of the test process leaves
  // without running them.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// What a refused daemon makes of the file: a record counts while its
// process runs, and its socket is tried.
TEST(HomeHolder, ARecordCountsWhileItsProcessRuns) {
  // Gives the test a private folder for the sockets and the lock file.
  TempHome home;
  const fs::path listening = home.root() / "up.sock";
  const Listening up(listening);
  // This process: a pid that stays alive for the whole test.
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(a_finished_process());
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
    bool answers;
  };
  // The cases cover five situations. A live pid with a listening socket answers. A path with
  // nothing bound does not. A record without a socket cannot answer. A finished pid makes the
  // whole record count for nothing, even though its socket listens. A valid record followed by
  // home_holder_max_bytes newlines is refused whole rather than read by its first lines.
  const Case cases[] = {
      {"pid " + me + "\nsocket " + listening.string() + "\n", ::getpid(), true},
      {"pid " + me + "\nsocket " + (home.root() / "down.sock").string() + "\n", ::getpid(), false},
      {"pid " + me + "\n", ::getpid(), false},
      {"pid " + gone + "\nsocket " + listening.string() + "\n", std::nullopt, false},
      {"", std::nullopt, false},
      {"pid " + me + "\nsocket " + listening.string() + "\n" + std::string(home_holder_max_bytes, '\n'), std::nullopt,
       false},
  };
  const fs::path file = home.root() / "daemon.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // The temporary stream truncates the file and closes at the end of the statement, so the bytes
    // are on disk before open.
    std::ofstream(file, std::ios::trunc) << c.text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The record is read through the given descriptor, as a refused daemon reads the lock file it
    // already holds open.
    const auto seen = look_at_home_holder(fd);
    ::close(fd);
    EXPECT_EQ(seen.pid, c.pid);
    // A socket is reported only when the record counted and its text named one.
    EXPECT_EQ(seen.socket.has_value(), c.pid.has_value() && c.text.find("socket") != std::string::npos);
    EXPECT_EQ(seen.answers, c.answers);
  }
}

// The holder writes its record over whatever an earlier one left; the
// refused take reads it back.
TEST(HomeHolder, TheLockHolderRecordsItselfAndARefusedTakeSeesIt) {
  TempHome home;
  const auto env = home.env();
  const fs::path file = home.tosk_home() / "daemon.lock";
  fs::create_directories(home.tosk_home());
  // The earlier record is longer than the one the holder will write. A write that did not first
  // truncate would leave this path's tail in the file.
  std::ofstream(file) << "pid 1\nsocket /an/earlier/daemon/of/this/home/with/a/longer/path.sock\n";
  const fs::path socket = home.root() / "d.sock";
  // Listening, so the refused take later finds the holder answering.
  const Listening up(socket);
  auto held = HomeLock::take(env, socket.string());
  ASSERT_TRUE(held) << held.error().message();
  // The file must hold exactly the new record, with nothing of the earlier one left.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "pid " + std::to_string(::getpid()) + "\nsocket " + socket.string() + "\n");

  HomeHolder seen;
  // While held is alive, a second take of the same home is refused. It fills seen through the
  // pointer with what it read of the record.
  auto refused = HomeLock::take(env, "/elsewhere.sock", &seen);
  ASSERT_FALSE(refused);
  // The refusal's message is the same text home_taken_text builds from the record seen.
  EXPECT_EQ(refused.error().code(), "internal");
  EXPECT_EQ(refused.error().message(), home_taken_text(home.tosk_home(), seen));
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.socket, socket.string());
  EXPECT_TRUE(seen.answers);
}

}  // namespace
}  // namespace tosk_daemon
