// NAT classification through real masquerading routers: the rig script
// builds namespaces with two NATs and a STUN server; a transport in a host
// behind one of them classifies its NAT. Needs root, iproute2, nftables and
// coturn; without them the test is skipped, except under CI=true, where a rig
// that cannot be built fails. Sends only inside the rig's namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string rig_script = std::string(TOSK_TESTDATA_DIR) + "/../scripts/nat_rig.sh";
const std::string tool = std::string(TOSK_BINARY_DIR) + "/tosk-p2p/tosk-p2p-tool";

bool in_ci() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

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
  explicit Rig(const std::string& mode) : prefix_("tr" + std::to_string(getpid() % 100000)) {
    auto [rc, out] = run(rig_script + " up " + prefix_ + " " + mode);
    up_ = rc == 0;
    error_ = out;
  }
  ~Rig() { run(rig_script + " down " + prefix_); }
  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  std::string ns(const std::string& name) const { return prefix_ + name; }

 private:
  std::string prefix_;
  bool up_ = false;
  std::string error_;
};

#define REQUIRE_RIG(cond, why)                     \
  do {                                             \
    if (!(cond)) {                                 \
      if (in_ci()) FAIL() << why;                  \
      GTEST_SKIP() << why;                         \
    }                                              \
  } while (0)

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

TEST(NatRig, ConeAndSymmetricNatsAreTold) {
  REQUIRE_RIG(geteuid() == 0, "the rig needs root");
  REQUIRE_RIG(run("command -v ip && command -v nft && command -v turnserver").first == 0,
              "the rig needs iproute2, nftables and coturn");

  auto cone = classify_behind("cone");
  ASSERT_EQ(cone.size(), 2u) << ::testing::PrintToString(cone);
  EXPECT_EQ(cone[0], "cone");
  EXPECT_EQ(cone[1].rfind("203.0.113.10:", 0), 0u) << cone[1];

  auto sym = classify_behind("symmetric");
  ASSERT_EQ(sym.size(), 3u) << ::testing::PrintToString(sym);
  EXPECT_EQ(sym[0], "symmetric");
  for (std::size_t i = 1; i < sym.size(); ++i) EXPECT_EQ(sym[i].rfind("203.0.113.10:", 0), 0u) << sym[i];
}

}  // namespace
