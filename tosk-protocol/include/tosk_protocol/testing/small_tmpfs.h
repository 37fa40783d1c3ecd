// Test support: a small tmpfs in a mount namespace of its own, for
// disk-full cases: a child `unshare -Urm` mounts it over an empty folder and
// waits on its stdin; this process, and a daemon it starts, reach the mount
// through /proc/<child>/root, so nothing outside the test's own namespace is
// mounted. Without user namespaces `ok()` is false and the test should skip.
// Header-only; for tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tosk_protocol::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& mount_point, std::size_t bytes) : mount_point_(mount_point) {
    std::filesystem::create_directories(mount_point);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                               " none \"$0\" && echo ready && exec cat >/dev/null";
    const std::string dir = mount_point.string();
    const char* argv[] = {"unshare", "-Urm", "sh", "-c", script.c_str(), dir.c_str(), nullptr};
    const int rc = posix_spawnp(&pid_, "unshare", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "ready" once mounted; end of file when the mount failed.
    pollfd p{out[0], POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, 10000) == 1 && ::read(out[0], buf, sizeof buf - 1) > 0) ok_ = std::string(buf) == "ready\n";
    ::close(out[0]);
  }
  ~SmallTmpfs() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return ok_; }
  // The mounted folder as this process sees it.
  std::filesystem::path root() const {
    return std::filesystem::path("/proc") / std::to_string(pid_) / "root" / mount_point_.relative_path();
  }

 private:
  std::filesystem::path mount_point_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ok_ = false;
};

}  // namespace tosk_protocol::testing
