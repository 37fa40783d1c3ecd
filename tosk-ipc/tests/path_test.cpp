#include "tosk_ipc/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tosk_ipc {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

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
      {{{"HOME", home}, {"TOSK_HOME", dir_ / "th"}}, home + "/.cache/tosk/daemon.sock"},
      {{{"TOSK_SOCKET", "  "}}, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(default_socket_path(env_of(c.env)).value(), c.want);
}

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

TEST_F(SocketPath, NoCacheDir) {
  auto r = default_socket_path(env_of({{"TOSK_SOCKET", ""}, {"HOME", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cache dir");
}

TEST_F(SocketPath, ReadsTheProcessEnvironment) {
  // A child with a controlled environment, so this process's stays untouched.
  const std::string home = dir_ / "h";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::clearenv();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOSK_HOME", "/elsewhere", 1);
    auto p = default_socket_path();
    ::_exit(p && *p == home + "/.cache/tosk/daemon.sock" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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
  EXPECT_EQ(abs->len, offsetof(sockaddr_un, sun_path) + 3);
  EXPECT_EQ(display_path(std::string(1, '\0') + "xy"), "@xy");
}

}  // namespace
}  // namespace tosk_ipc
