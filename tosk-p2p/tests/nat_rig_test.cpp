// Tunnels through real masquerading routers: the rig script builds
// namespaces with two NATs and a STUN server; a transport in a host behind
// one of them classifies its NAT, and two hosts behind both punch and open a
// tunnel. Needs root, iproute2, nftables and coturn; without them the test is
// skipped, except under CI=true, where a rig that cannot be built fails.
// Sends only inside the rig's namespaces.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Both paths come from directories given to the compiler as TOSK_TESTDATA_DIR and TOSK_BINARY_DIR.
const std::string rig_script = std::string(TOSK_TESTDATA_DIR) + "/../scripts/nat_rig.sh";
const std::string tool = std::string(TOSK_BINARY_DIR) + "/tosk-p2p/tosk-p2p-tool";

bool in_ci() {
  const char* v = std::getenv("CI");
  // Only the exact value "true" counts; an unset or different CI value means skip rather than
  // fail.
  return v && std::string(v) == "true";
}

// Runs cmd through the shell with stderr merged into stdout. Returns the exit code with all
// output, or -1 when popen failed or the command did not exit normally.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
  const int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Brings the rig up for one test and always takes it down.
class Rig {
 public:
  // The prefix "tr" plus the pid modulo 100000 makes the namespace names of one test process
  // differ from another's.
  explicit Rig(const std::string& mode) : prefix_("tr" + std::to_string(getpid() % 100000)) {
    auto [rc, out] = run(rig_script + " up " + prefix_ + " " + mode);
    up_ = rc == 0;
    error_ = out;
  }
  // Teardown runs even when "up" failed, so a half-built rig is removed too.
  ~Rig() { run(rig_script + " down " + prefix_); }
  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  std::string ns(const std::string& name) const { return prefix_ + name; }

 private:
  std::string prefix_;
  bool up_ = false;
  std::string error_;
};

// Inside CI, FAIL() returns from the test, so the skip is reached only outside CI.
#define REQUIRE_RIG(cond, why)                     \
  do {                                             \
    if (!(cond)) {                                 \
      if (in_ci()) FAIL() << why;                  \
      GTEST_SKIP() << why;                         \
    }                                              \
  } while (0)

// Uses ADD_FAILURE rather than ASSERT because ASSERT can only be used in a function returning
// void. The empty result then makes the caller's size check fail.
std::vector<std::string> classify_behind(const std::string& mode) {
  Rig rig(mode);
  if (!rig.up()) {
    ADD_FAILURE() << "rig did not come up: " << rig.error();
    return {};
  }
  auto [rc, out] = run("ip netns exec " + rig.ns("ha") + " " + tool + " classify 203.0.113.2:3478 203.0.113.3:3478");
  EXPECT_EQ(rc, 0) << out;
  return lines(out);
}

// The tool in tunnel mode inside one namespace, spoken to by lines.
class Tool {
 public:
  // Pipe `in` carries lines from the test to the tool's stdin and `out` carries the tool's stdout
  // back; stderr is not redirected. If a pipe cannot be made, the fds stay -1.
  Tool(const std::string& ns, const std::vector<std::string>& servers) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child closes the ends it does not use, so the tool sees end of input once the test
    // closes `to_`.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"ip", "netns", "exec", ns, tool, "tunnel"};
    args.insert(args.end(), servers.begin(), servers.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks up "ip" on PATH; pid_ becomes -1 when the spawn fails.
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so a read on from_ returns 0 once the tool exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Tool() {
    // Closing to_ first gives the tool end of input; SIGTERM and waitpid then stop and reap it, so
    // no child outlives the test.
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line starting with `prefix` within `limit`, or nothing.
  std::optional<std::string> expect(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines already read are checked first; a match is removed and lines that do not match are
      // kept for later calls.
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string l = *it;
          lines_.erase(it);
          return l;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // With a limit of 0ms only lines already buffered are checked, and no read is made.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or failed poll goes round the loop again, where the elapsed limit ends it.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      partial_.append(buf, static_cast<std::size_t>(n));
      // Only whole lines are moved to lines_; a trailing part without a newline waits in partial_
      // for the next read.
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  const std::vector<std::string>& seen() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The text after the prefix, or an empty string when no line came.
std::string after(const std::optional<std::string>& line, const std::string& prefix) {
  return line ? line->substr(prefix.size()) : std::string();
}

TEST(NatRig, TunnelsPunchThroughConeNatsButNotSymmetricOnes) {
  REQUIRE_RIG(geteuid() == 0, "the rig needs root");
  REQUIRE_RIG(run("command -v ip && command -v nft && command -v turnserver").first == 0,
              "the rig needs iproute2, nftables and coturn");
  using namespace std::chrono_literals;
  const std::vector<std::string> servers = {"203.0.113.2:3478", "203.0.113.3:3478"};
  for (const std::string mode : {"cone", "symmetric"}) {
    SCOPED_TRACE(mode);
    Rig rig(mode);
    ASSERT_TRUE(rig.up()) << rig.error();
    // Declared after rig, so both tools are destroyed before the rig is taken down at the end of
    // each loop pass.
    Tool a(rig.ns("ha"), servers), b(rig.ns("hb"), servers);
    // Each tool prints its key, then its reflexive address, then "ready", and expect waits for
    // them in that order.
    const std::string ka = after(a.expect("key ", 5s), "key ");
    const std::string kb = after(b.expect("key ", 5s), "key ");
    const std::string ra = after(a.expect("reflexive ", 5s), "reflexive ");
    const std::string rb = after(b.expect("reflexive ", 5s), "reflexive ");
    ASSERT_TRUE(a.expect("ready", 5s) && b.expect("ready", 5s));
    // Only the host part is checked; the port may be any.
    EXPECT_EQ(ra.rfind("203.0.113.10:", 0), 0u) << ra;
    EXPECT_EQ(rb.rfind("203.0.113.20:", 0), 0u) << rb;

    // b is set to expect a's key before either side sends. The 5 ties the attempt together and
    // appears in every later line the tools print for it.
    b.send("expect 5 " + ka);
    b.send("punch 5 " + ra);
    a.send("connect 5 " + kb + " " + rb);
    if (mode == "symmetric") {
      EXPECT_EQ(a.expect("closed 5", 10s), "closed 5 handshake_error");
      // Only lines already read are checked, so this tells whether an "established" line came
      // before the close.
      EXPECT_FALSE(a.expect("established", 0ms));
      // Skips the message exchange; the tools and rig of this mode are torn down before the next
      // mode.
      continue;
    }
    EXPECT_EQ(a.expect("established", 10s), "established 5 " + kb);
    EXPECT_EQ(b.expect("established", 10s), "established 5 " + ka);
    a.send("send " + kb + " hello through two NATs");
    b.send("send " + ka + " and back");
    EXPECT_EQ(b.expect("message", 5s), "message 5 hello through two NATs");
    EXPECT_EQ(a.expect("message", 5s), "message 5 and back");
  }
}

TEST(NatRig, ConeAndSymmetricNatsAreTold) {
  REQUIRE_RIG(geteuid() == 0, "the rig needs root");
  REQUIRE_RIG(run("command -v ip && command -v nft && command -v turnserver").first == 0,
              "the rig needs iproute2, nftables and coturn");

  auto cone = classify_behind("cone");
  // The cone case prints its kind and then one address.
  ASSERT_EQ(cone.size(), 2u) << ::testing::PrintToString(cone);
  EXPECT_EQ(cone[0], "cone");
  EXPECT_EQ(cone[1].rfind("203.0.113.10:", 0), 0u) << cone[1];

  auto sym = classify_behind("symmetric");
  // The symmetric case prints its kind and then two addresses; every address must begin with the
  // host 203.0.113.10.
  ASSERT_EQ(sym.size(), 3u) << ::testing::PrintToString(sym);
  EXPECT_EQ(sym[0], "symmetric");
  for (std::size_t i = 1; i < sym.size(); ++i) EXPECT_EQ(sym[i].rfind("203.0.113.10:", 0), 0u) << sym[i];
}

}  // namespace
