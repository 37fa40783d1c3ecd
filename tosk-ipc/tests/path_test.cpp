/*
 * Tests where the daemon socket lives and how its address is built. default_socket_path is checked
 * against env_of maps and, in forked children, against a real process environment; unix_address
 * against path and abstract-name length limits and against paths longer than sun_path. The
 * SocketPath fixture gives each test a fresh temp folder named by pid and test name, removed
 * afterwards.
 */
#include "tosk_ipc/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tosk_ipc/connect.h"
#include "tosk_ipc/testing/env.h"

namespace tosk_ipc {
namespace {

namespace fs = std::filesystem;

using tosk_ipc::testing::env_of;

class SocketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tosk-path-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Precedence shown by the cases: a non-empty TOSK_SOCKET is used verbatim, even relative or blank;
// then TOSK_HOME/cache/daemon.sock; then XDG_RUNTIME_DIR/tosk.sock; then
// XDG_CACHE_HOME/tosk/daemon.sock; then HOME/.cache/tosk/daemon.sock. Empty values count as unset,
// a trailing slash is dropped, and a runtime value that is not valid UTF-8 is passed over.
TEST_F(SocketPath, Precedence) {
  const std::string home = dir_ / "home";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"TOSK_SOCKET", "rel/s.sock"}, {"XDG_RUNTIME_DIR", "/run/x"}, {"HOME", home}}, "rel/s.sock"},
      {{{"TOSK_SOCKET", ""}, {"XDG_RUNTIME_DIR", "/run/x/"}, {"HOME", home}}, "/run/x/tosk.sock"},
      {{{"XDG_RUNTIME_DIR", "\xff\xfe"}, {"XDG_CACHE_HOME", dir_ / "c"}}, dir_ / "c/tosk/daemon.sock"},
      {{{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", dir_ / "c"}, {"HOME", home}}, dir_ / "c/tosk/daemon.sock"},
      // A home of its own has a daemon of its own, ahead of the runtime folder.
      {{{"HOME", home}, {"TOSK_HOME", dir_ / "th"}}, dir_ / "th/cache/daemon.sock"},
      {{{"TOSK_HOME", dir_ / "th/"}, {"XDG_RUNTIME_DIR", "/run/x"}}, dir_ / "th/cache/daemon.sock"},
      {{{"TOSK_HOME", ""}, {"XDG_RUNTIME_DIR", "/run/x"}}, "/run/x/tosk.sock"},
      {{{"TOSK_SOCKET", "s.sock"}, {"TOSK_HOME", dir_ / "th"}}, "s.sock"},
      {{{"TOSK_SOCKET", "  "}}, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(default_socket_path(env_of(c.env)).value(), c.want);
}

// Resolving through HOME creates home/.cache/tosk with mode 0700 as a side effect.
TEST_F(SocketPath, CreatesPrivateCacheFolderOnly) {
  const std::string home = dir_ / "home";
  ASSERT_TRUE(default_socket_path(env_of({{"HOME", home}})));
  struct stat st{};
  ASSERT_EQ(::stat((home + "/.cache/tosk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The runtime folder is never created.
  ASSERT_TRUE(default_socket_path(env_of({{"XDG_RUNTIME_DIR", dir_ / "nope"}})));
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

// With TOSK_SOCKET and HOME empty and nothing else set, no candidate remains and the call fails.
TEST_F(SocketPath, NoCacheDir) {
  auto r = default_socket_path(env_of({{"TOSK_SOCKET", ""}, {"HOME", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cache dir");
}

// Runs default_socket_path in a child whose environment holds exactly `env`,
// so this process's environment stays untouched. "ok:<path>" or "err:<message>".
std::string path_in_child(const std::map<std::string, std::string>& env) {
  // The child clears its environment, sets the map, writes its result to the pipe and exits 0 only
  // if the whole string went out; _exit skips this process's exit handlers in the child. The
  // parent closes its write end so the read loop ends when the child exits, then maps any abnormal
  // or nonzero exit to "child failed".
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::clearenv();
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    auto p = default_socket_path();
    const std::string out = p ? "ok:" + *p : "err:" + p.error().message();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// The no-argument form must reach the same answers as the env_of cases; both last cases leave no
// candidate, empty values counting as unset.
TEST_F(SocketPath, ProcessEnvironmentTable) {
  const std::string home = dir_ / "h";
  const std::string cache = dir_ / "c";
  const std::string runtime = dir_ / "run";  // never created
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"HOME", home}}, "ok:" + home + "/.cache/tosk/daemon.sock"},
      {{{"HOME", home + "/"}}, "ok:" + home + "/.cache/tosk/daemon.sock"},
      {{{"TOSK_SOCKET", ""}, {"HOME", home}}, "ok:" + home + "/.cache/tosk/daemon.sock"},
      {{{"HOME", home}, {"TOSK_HOME", dir_ / "th"}}, "ok:" + (dir_ / "th/cache/daemon.sock").string()},
      {{{"XDG_CACHE_HOME", cache}, {"HOME", home}}, "ok:" + cache + "/tosk/daemon.sock"},
      {{{"XDG_RUNTIME_DIR", runtime}, {"XDG_CACHE_HOME", cache}}, "ok:" + runtime + "/tosk.sock"},
      {{{"XDG_RUNTIME_DIR", "\xff"}, {"HOME", home}}, "ok:" + home + "/.cache/tosk/daemon.sock"},
      {{{"TOSK_SOCKET", "s.sock"}, {"XDG_RUNTIME_DIR", runtime}}, "ok:s.sock"},
      {{}, "err:no cache dir"},
      {{{"TOSK_SOCKET", ""}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", ""}, {"TOSK_HOME", ""}},
       "err:no cache dir"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(path_in_child(c.env), c.want) << shown;
  }
  // Asking for the path made the private cache folders, and no runtime folder.
  for (const std::string& folder : {home + "/.cache/tosk", cache + "/tosk", (dir_ / "th/cache").string()}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_FALSE(fs::exists(runtime));
}

// A socket deeper than an address holds is bound and reached through its
// folder, and is the file at that path; a folder that is not there fails.
TEST_F(SocketPath, ALongPathIsBoundAndReachedThroughItsFolder) {
  // A 150-byte folder name pushes the path past sun_path; binding still succeeds, and lstat then
  // finds a socket file at the full path.
  const fs::path folder = dir_ / std::string(150, 'd');
  fs::create_directories(folder);
  const std::string path = (folder / "daemon.sock").string();
  ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    auto addr = unix_address(path);
    ASSERT_TRUE(addr) << addr.error().message();
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto client = connect_unix(path);
  ASSERT_TRUE(client) << client.error().message();
  ::close(*client);
  ::close(listener);

  // When the socket's folder cannot be opened, the error names that step and the system reason.
  auto missing = unix_address((dir_ / std::string(150, 'm') / "daemon.sock").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open the socket's folder: No such file or directory");
}

// Filesystem paths accept 107 bytes and refuse 108; abstract names accept 108 bytes counting their
// leading NUL and refuse 109, and may hold further NULs while paths may not; an empty path is
// accepted.
TEST(UnixAddress, LengthLimits) {
  struct Case {
    std::string path;
    std::string error;  // empty = accepted
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0') + std::string(107, 'a'), ""},
      {std::string(1, '\0') + std::string(108, 'a'), "abstract socket name must be shorter than SUN_LEN"},
      {std::string(1, '\0') + "a" + std::string(1, '\0') + "b", ""},
      {std::string(107, 'a'), ""},
      {std::string(108, 'a'), "path must be shorter than SUN_LEN"},
      {std::string("a") + '\0' + "b", "paths must not contain interior null bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = unix_address(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.path.size();
    } else {
      ASSERT_FALSE(a) << c.path.size();
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
  auto abs = unix_address(std::string(1, '\0') + "xy");
  // An abstract address length is the sun_path offset plus the name bytes with no terminator, so a
  // NUL followed by "xy" adds 3; display_path shows the leading NUL as @.
  EXPECT_EQ(abs->len, offsetof(sockaddr_un, sun_path) + 3);
  EXPECT_EQ(display_path(std::string(1, '\0') + "xy"), "@xy");
}

}  // namespace
}  // namespace tosk_ipc
