// Start-up cost of the command line, whole processes timed from spawn to
// exit against one real daemon: a minimal C client (connect, one framed
// `status` request, read the answer), `tosk status`, `tosk -o json status`
// and `tosk --version`, interleaved round by round so load drifts hit them
// alike. Prints each median and its ratio to the C client's; the goal for
// `tosk status` is at most 2.
//
//   startup_harness [rounds]      (default 60)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tosk_ipc/envelope.h"
#include "tosk_ipc/frame.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Env {
  std::vector<std::string> text;
  std::vector<char*> ptrs;
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) text.push_back(k + "=" + v);
    for (auto& t : text) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
};

// Spawns `args` with output to `out_fd` (or the null device); -1 on failure.
pid_t spawn(const std::vector<std::string>& args, Env& env, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Spawn to exit, in microseconds; negative when the run failed.
double time_run(const std::vector<std::string>& args, Env& env) {
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string frame_hex() {
  tosk_protocol::Bytes frame;
  (void)tosk_ipc::append_frame(frame, tosk_ipc::encode_request({"r1", tosk_protocol::cmd::Status{}}));
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : frame) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  std::string tmpl = (fs::temp_directory_path() / "tosk-startup-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  const std::string socket = (root / "tosk.sock").string();
  Env env({{"HOME", root.string()},
           {"TOSK_HOME", (root / "tosk-home").string()},
           {"TOSK_SOCKET", socket},
           {"TOSK_SERVER", "wss://127.0.0.1:9/ws"},
           {"TOSK_STUN_SERVERS", "127.0.0.1:9"},
           {"TOSK_HTTP_PORT", "0"},
           {"TOSK_NO_SELF_RESTART", "1"},
           {"TOSK_NO_SELF_UPDATE", "1"},
           {"TOSK_NO_SPAWN", "1"},
           {"PATH", "/usr/bin:/bin"}});

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t daemon = spawn({TOSK_EXE, "run"}, env, ready[1]);
  ::close(ready[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("tosk daemon ready") == std::string::npos && (n = ::read(ready[0], buf, sizeof buf)) > 0) {
    seen.append(buf, static_cast<std::size_t>(n));
  }
  if (seen.find("tosk daemon ready") == std::string::npos) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }

  struct Subject {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> runs;
  };
  std::vector<Subject> subjects = {
      {"C client", {STARTUP_C_CLIENT, socket, frame_hex()}, {}},
      {"tosk status", {TOSK_EXE, "status"}, {}},
      {"tosk -o json status", {TOSK_EXE, "-o", "json", "status"}, {}},
      {"tosk --version", {TOSK_EXE, "--version"}, {}},
  };
  // A few unmeasured rounds fill the page cache and the daemon's first paths.
  for (int round = -3; round < rounds; ++round) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      auto& s = subjects[(i + static_cast<std::size_t>(round + 3)) % subjects.size()];
      const double us = time_run(s.args, env);
      if (us < 0) {
        std::fprintf(stderr, "%s failed\n", s.name);
        ::kill(daemon, SIGTERM);
        return 1;
      }
      if (round >= 0) s.runs.push_back(us);
    }
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  ::close(ready[0]);
  std::error_code ec;
  fs::remove_all(root, ec);

  const double base = median(subjects[0].runs);
  std::printf("%-22s %12s %8s   (%d rounds, interleaved)\n", "process", "median ms", "ratio", rounds);
  for (const auto& s : subjects) {
    const double m = median(s.runs);
    std::printf("%-22s %12.3f %8.2f\n", s.name, m / 1000, m / base);
  }
  return 0;
}
