// Spawning the real daemon in the background: where its output goes, the
// log's mode, its process group, and what it inherits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "daemon_process.h"
#include "file_text.h"
#include "tosk_cli/ipc/spawn.h"
#include "tosk_ipc/testing/env_scope.h"

namespace tosk_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tosk_cli::ipc::spawn::daemon_log_path;
using tosk_cli::ipc::spawn::spawn_daemon;
using tosk_test::count_of;
using tosk_test::read_text;
using tosk_ipc::testing::EnvScope;

bool wait_for_count(const fs::path& log, const std::string& needle, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(read_text(log), needle) >= count) return true;
    ::usleep(20'000);
  }
  return false;
}

// A spawned daemon: stopped with SIGTERM (then SIGKILL) and reaped.
class Spawned {
 public:
  explicit Spawned(pid_t pid) : pid_(pid) {}
  ~Spawned() { stop(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      ::usleep(20'000);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The world of World, in this process's own environment, for the daemon
// to inherit.
void enter_world(EnvScope& env, const tosk_test::World& world) {
  for (const auto& [name, value] : world.env()) env.set(name, value);
  env.set("TOSK_NO_SPAWN", std::nullopt);
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
}

std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

TEST(SpawnE2e, TheLogIsPrivateAndGrowsAcrossStarts) {
  tosk_test::World world;
  EnvScope env;
  enter_world(env, world);
  const tosk_test::UmaskScope open_umask(0);

  const fs::path log = daemon_log_path();
  ASSERT_EQ(log, world.home() / "cache" / "daemon.log");
  {
    auto pid = spawn_daemon(TOSK_EXE, log);
    ASSERT_TRUE(pid) << pid.error().message();
    Spawned daemon(*pid);
    ASSERT_TRUE(wait_for_count(log, "tosk daemon ready", 1)) << read_text(log);
    EXPECT_EQ(tosk_test::file_mode(log), 0600u);
  }
  // An existing, wider log is narrowed and appended to.
  fs::permissions(log, fs::perms(0644));
  {
    auto pid = spawn_daemon(TOSK_EXE, log);
    ASSERT_TRUE(pid) << pid.error().message();
    Spawned daemon(*pid);
    ASSERT_TRUE(wait_for_count(log, "tosk daemon ready", 2)) << read_text(log);
    EXPECT_EQ(tosk_test::file_mode(log), 0600u);
  }
}

TEST(SpawnE2e, OwnGroupNoInheritedDescriptorsAndSurvivesTheCallersInterrupt) {
  tosk_test::World world;
  EnvScope env;
  enter_world(env, world);
  const fs::path log = daemon_log_path();

  // A pipe left inheritable, as a careless caller might.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  // The spawning client in a group of its own, as a shell runs it.
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::setpgid(0, 0);
    auto pid = spawn_daemon(TOSK_EXE, log);
    const pid_t got = pid ? *pid : -1;
    (void)!::write(report[1], &got, sizeof got);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t daemon_pid = -1;
  ASSERT_EQ(::read(report[0], &daemon_pid, sizeof daemon_pid), static_cast<ssize_t>(sizeof daemon_pid));
  ::close(report[0]);
  ASSERT_GT(daemon_pid, 0);
  // The daemon's parent is the forked client; it is reaped by init after the
  // client ends, so it is stopped by pid here.
  ASSERT_TRUE(wait_for_count(log, "tosk daemon ready", 1)) << read_text(log);

  EXPECT_EQ(::getpgid(daemon_pid), daemon_pid);
  const std::string leaked = fd_target(::getpid(), leak[1]);
  ASSERT_FALSE(leaked.empty());
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon_pid) / "fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), leaked) << entry.path();
  }
  EXPECT_EQ(fd_target(daemon_pid, 0), "/dev/null");
  EXPECT_EQ(fs::path(fd_target(daemon_pid, 1)), log);
  EXPECT_EQ(fs::path(fd_target(daemon_pid, 2)), log);

  // Ctrl-C reaches the client's group only.
  ASSERT_EQ(::kill(-client, SIGINT), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(client, &st, 0), client);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  EXPECT_EQ(::kill(daemon_pid, 0), 0);
  // Stop it; init reaps it. Waits for its socket to go, bounded.
  ::kill(daemon_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(world.socket()) && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
  if (fs::exists(world.socket())) ::kill(daemon_pid, SIGKILL);
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(SpawnE2e, WithoutACacheFolderOutputGoesToTheNullDevice) {
  tosk_test::World world;
  EnvScope env;
  for (const char* name : {"HOME", "TOSK_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TOSK_NO_SPAWN"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [name, value] : world.env()) {
    if (name != "HOME" && name != "TOSK_HOME" && name != "TOSK_NO_SPAWN") env.set(name, value);
  }
  const fs::path old_cwd = fs::current_path();
  fs::current_path(world.root());

  const fs::path log = daemon_log_path();
  EXPECT_EQ(log, fs::path("/dev/null"));
  auto pid = spawn_daemon(TOSK_EXE, log);
  fs::current_path(old_cwd);
  ASSERT_TRUE(pid) << pid.error().message();
  Spawned daemon(*pid);
  // Up once its socket answers to a connect.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(world.socket()) && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
  EXPECT_TRUE(fs::exists(world.socket()));
  EXPECT_TRUE(daemon.alive());
  EXPECT_EQ(fd_target(*pid, 1), "/dev/null");
  EXPECT_EQ(fd_target(*pid, 2), "/dev/null");
}

}  // namespace
}  // namespace tosk_client
