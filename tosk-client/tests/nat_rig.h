// The NAT rig (scripts/nat_rig.sh) for end-to-end tunnel tests: a bridge
// "internet" with the stand-in relay at 203.0.113.1 and STUN at .2 and .3,
// hosts ha (192.0.2.2) and hb (198.51.100.2) behind cone or symmetric NATs.
// Nothing links the rig to this machine's own network. Needs root,
// iproute2, nftables and coturn: without them a test is skipped, except
// under CI=true, where it fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tosk_test {

inline std::pair<int, std::string> run_shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), f) != nullptr) out += buf.data();
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline bool in_ci() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string(v) == "true";
}

class NatRig {
 public:
  explicit NatRig(const std::string& mode) : prefix_("te" + std::to_string(::getpid() % 100000)) {
    auto [rc, out] = run_shell(script() + " up " + prefix_ + " " + mode);
    up_ = rc == 0;
    error_ = out;
  }
  ~NatRig() { run_shell(script() + " down " + prefix_); }
  NatRig(const NatRig&) = delete;
  NatRig& operator=(const NatRig&) = delete;

  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  std::string ns(const std::string& name) const { return prefix_ + name; }
  static constexpr const char* relay_ip = "203.0.113.1";
  static constexpr const char* stun_servers = "203.0.113.2,203.0.113.3";

 private:
  static std::string script() { return std::string(TOSK_TESTDATA_DIR) + "/../scripts/nat_rig.sh"; }
  std::string prefix_;
  bool up_ = false;
  std::string error_;
};

#define TOSK_REQUIRE_RIG(rig)                                  \
  do {                                                         \
    if (!(rig).up()) {                                         \
      if (::tosk_test::in_ci()) FAIL() << (rig).error();       \
      GTEST_SKIP() << "NAT rig unavailable: " << (rig).error(); \
    }                                                          \
  } while (0)

}  // namespace tosk_test
