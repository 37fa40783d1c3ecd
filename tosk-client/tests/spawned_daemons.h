// Test support for daemons that a test's commands start in the background:
// waiting for a file to go, finding the daemons of a world by the socket
// their environment names, and stopping them when a test ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.h"
#include "daemon_process.h"
#include "file_text.h"

namespace tosk_test {

inline bool wait_gone(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Processes of ours whose environment names `socket` as theirs.
inline std::vector<pid_t> daemons_of(const fs::path& socket) {
  std::vector<pid_t> out;
  const std::string needle = "TOSK_SOCKET=" + socket.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_text(entry.path() / "environ");
    std::size_t at = 0;
    while (at < environ.size()) {
      const auto end = environ.find('\0', at);
      if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, needle) == 0) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// Stops whatever daemon a test's commands started in `world`: a shutdown
// request, then SIGKILL for anything still running there.
class StopsDaemons {
 public:
  explicit StopsDaemons(fs::path socket) : socket_(std::move(socket)) {}
  ~StopsDaemons() {
    // A stale socket file (nobody accepts) needs no wait.
    DaemonClient c(socket_.string());
    if (c.connected() && c.try_send(tosk_protocol::cmd::Shutdown{})) wait_gone(socket_);
    for (const pid_t pid : daemons_of(socket_)) ::kill(pid, SIGKILL);
  }
  StopsDaemons(const StopsDaemons&) = delete;
  StopsDaemons& operator=(const StopsDaemons&) = delete;

 private:
  fs::path socket_;
};

}  // namespace tosk_test
