// Runs the real `tosk` executable in a temporary world of its own (HOME,
// TOSK_HOME, TOSK_SOCKET, a relay that is never reached), and reads what it
// prints. Every wait has a deadline; a process still running when its handle
// goes is killed.
//
// Tunnels: a process started here cannot open IPv4 or IPv6 UDP sockets
// (nor can what it starts, an auto-started daemon included), so a daemon
// runs with tunnels disabled and every test stays on the relay path and
// sends nothing outside the machine's loopback. Tunnel tests opt in with
// `Sandbox::udp` and run their daemons inside the NAT rig's namespaces.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tosk_test {

namespace fs = std::filesystem;

#ifdef TOSK_EXE
// The `tosk` executable under test.
inline const std::string exe = TOSK_EXE;
#endif

// A temporary folder holding one daemon's whole world.
class World {
 public:
  World() {
    std::string tmpl = (fs::temp_directory_path() / "tosk-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "tosk-home"; }
  fs::path socket() const { return root_ / "run" / "tosk.sock"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", root_.string()},
            {"TOSK_HOME", home().string()},
            {"TOSK_SOCKET", socket().string()},
            {"TOSK_SERVER", "wss://127.0.0.1:9/ws"},
            {"TOSK_STUN_SERVERS", ""},
            {"TOSK_HTTP_PORT", "0"},
            {"TOSK_NO_SELF_RESTART", "1"},
            {"TOSK_NO_SELF_UPDATE", "1"},
            {"TOSK_NO_SPAWN", "1"},
            {"TOSK_LOG", "info"},
            {"PATH", "/usr/bin:/bin"}};
  }

 private:
  fs::path root_;
};

// Makes socket(2) for IPv4 and IPv6 datagrams fail with EACCES in this
// process and everything it starts. Only for a freshly forked child.
inline bool deny_udp_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// How a process is started: without UDP sockets unless `udp`.
struct Sandbox {
  bool udp = false;
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          Sandbox sandbox = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Only the three standard streams: whatever else this test process holds
      // is not the daemon's to keep.
      ::close_range(3, ~0U, 0);
      if (!sandbox.udp && !deny_udp_sockets()) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    streams_[0].fd = out[0];
    streams_[1].fd = err[0];
    // A daemon logs to its standard error and blocks on a full pipe, so both
    // streams are read away as they come, whether a test waits on them or not.
    reader_ = std::thread([this] { read_streams(); });
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      wake_reader();
      reader_.join();
    }
    for (auto& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) { ::kill(pid_, signo); }
  // Stops reading standard error: the process's next write to it meets a
  // pipe with no reader.
  void close_stderr() { close_stream(1); }
  // The same for standard output.
  void close_stdout() { close_stream(0); }

  // Waits until standard output holds `text`; false at the deadline or when
  // nothing more can come.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, Clock::now() + limit, [&] {
      return streams_[0].text.find(text) != std::string::npos || streams_[0].ended;
    }) && streams_[0].text.find(text) != std::string::npos;
  }

  // Waits until `done` holds for all of standard error so far.
  bool wait_for_stderr(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, Clock::now() + limit, [&] { return done(streams_[1].text) || streams_[1].ended; }) &&
           done(streams_[1].text);
  }

  // The exit code once the process ended (-signal when killed), or none at
  // the deadline. Collects the rest of its output.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever it started may still hold the pipes: the rest is what came
    // until both ended or they stayed quiet for 200 ms.
    settle(std::chrono::milliseconds(200));
    return status_;
  }

  // Waits until the process has been quiet for a moment, so what it wrote
  // so far has been read.
  void drain() { settle(std::chrono::milliseconds(10)); }

  std::string out() const {
    std::lock_guard lock(mu_);
    return streams_[0].text;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return streams_[1].text;
  }

 private:
  struct Stream {
    int fd = -1;  // owned by the reader thread once it runs
    bool close_asked = false;
    bool ended = false;
    std::string text;
  };

  void wake_reader() {
    const char b = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &b, 1);
  }

  void close_stream(int i) {
    std::unique_lock lock(mu_);
    if (streams_[i].ended) return;
    streams_[i].close_asked = true;
    lock.unlock();
    wake_reader();
    lock.lock();
    cv_.wait(lock, [&] { return streams_[i].ended; });
  }

  void settle(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto seen = received_;
      if (streams_[0].ended && streams_[1].ended) return;
      if (!cv_.wait_for(lock, quiet, [&] { return received_ != seen || (streams_[0].ended && streams_[1].ended); })) {
        return;
      }
    }
  }

  void read_streams() {
    for (;;) {
      pollfd fds[3];
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (int i = 0; i < 2; ++i) {
          auto& s = streams_[i];
          if (s.close_asked && !s.ended) {
            ::close(s.fd);
            s.fd = -1;
            s.ended = true;
            cv_.notify_all();
          }
          // A closed descriptor (-1) is skipped by poll.
          fds[i] = {s.fd, POLLIN, 0};
        }
        fds[2] = {wake_[0], POLLIN, 0};
      }
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents & POLLIN) {
        char b[64];
        [[maybe_unused]] const auto n = ::read(wake_[0], b, sizeof b);
      }
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        auto& s = streams_[i];
        if (n > 0) {
          s.text.append(buf, static_cast<std::size_t>(n));
          ++received_;
        } else {
          ::close(s.fd);
          s.fd = -1;
          s.ended = true;
        }
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream streams_[2];  // standard output, standard error
  std::uint64_t received_ = 0;
  bool stop_ = false;
  std::optional<int> status_;
  std::thread reader_;
};

// This process's umask, put back when it goes; spawned children inherit it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// The files of direct messages still on their way in a daemon's home.
inline std::vector<std::filesystem::path> outgoing_files(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home / "outgoing", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".dm") out.push_back(it->path());
  }
  return out;
}

// A process's resident size in KiB, from /proc/<pid>/status.
inline std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

// Polls `done` every 50 ms until it holds or `limit` passes: for what a
// test can only look at from outside (a file, a process's output).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#ifdef TOSK_EXE
// How one run of `tosk` ended.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs `program words…` in `env` to its end (within 30 s).
inline Outcome run_tosk(const std::map<std::string, std::string>& env, std::vector<std::string> words,
                        const std::string& program = exe) {
  words.insert(words.begin(), program);
  Process p(words, env);
  const auto code = p.wait_exit(std::chrono::seconds(30));
  EXPECT_TRUE(code) << "no exit: " << testing::PrintToString(words);
  return {code.value_or(-1), p.out(), p.err()};
}
#endif

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The descriptors above 2 that process `pid` holds, each with its target
// (e.g. "socket:[123]") and whether it is close-on-exec, read from the
// kernel's own view. One closed between listing and reading is skipped.
struct HeldDescriptor {
  int fd;
  std::string target;
  bool close_on_exec;
};
inline std::vector<HeldDescriptor> held_descriptors(pid_t pid) {
  std::vector<HeldDescriptor> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code lec;
    const std::string target = fs::read_symlink(entry.path(), lec).string();
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;
    out.push_back({fd, target, (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace tosk_test
