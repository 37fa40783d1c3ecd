// Which addresses are offered and in what order they are dialled.
#include "tosk_p2p/candidates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tosk_p2p::stun {
namespace {

// Each literal given to these helpers must parse, since the returned optional is dereferenced
// without a check.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }
SockAddr sa(const char* t) { return *SockAddr::parse(t); }

// Sets TOSK_ALLOW_LOOPBACK for one scope, or removes it when given null, and always removes it on
// exit so no test's value carries into the next.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) setenv("TOSK_ALLOW_LOOPBACK", value, 1);
    else unsetenv("TOSK_ALLOW_LOOPBACK");
  }
  ~EnvGuard() { unsetenv("TOSK_ALLOW_LOOPBACK"); }
};

TEST(Candidates, RoutableAddresses) {
  struct Case {
    const char* ip;
    bool routable;
  };
  // Runs with the variable unset, so both loopback families count as not routable here.
  EnvGuard env(nullptr);
  // Unspecified addresses, 169.254/16 and fe80 through febf are not routable, while fec0 just past
  // that range is; private, multicast and broadcast addresses are routable, and loopback is not.
  for (auto c : {Case{"0.0.0.0", false}, Case{"::", false}, Case{"169.254.1.1", false}, Case{"fe80::1", false},
                 Case{"febf::1", false}, Case{"fec0::1", true}, Case{"fd00::1", true}, Case{"10.1.2.3", true},
                 Case{"224.0.0.1", true}, Case{"255.255.255.255", true}, Case{"203.0.113.9", true},
                 Case{"127.0.0.1", false}, Case{"127.9.9.9", false}, Case{"::1", false}})
    EXPECT_EQ(is_routable(ip(c.ip)), c.routable) << c.ip;
}

TEST(Candidates, LoopbackOnlyWithExactlyOne) {
  // Only the exact value "1" lets loopback through; "true", "yes" and the empty value all leave it
  // refused.
  for (auto [value, allowed] : {std::pair{"1", true}, {"true", false}, {"yes", false}, {"", false}}) {
    EnvGuard env(value);
    EXPECT_EQ(is_routable(ip("127.0.0.1")), allowed) << value;
    EXPECT_EQ(is_routable(ip("::1")), allowed) << value;
  }
}

TEST(Candidates, PrivateRanges) {
  // 172.15 and 172.32 fall just outside 172.16/12, 192.169 is outside 192.168/16, and fc00::/7
  // covers fc and fd but not fe00.
  for (auto [t, priv] : {std::pair{"10.0.0.0", true}, {"172.15.0.1", false}, {"172.16.0.1", true},
                         {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.5", true},
                         {"192.169.0.1", false}, {"fc00::1", true}, {"fd12::1", true}, {"fe00::1", false},
                         {"2001:db8::1", false}})
    EXPECT_EQ(is_private(ip(t)), priv) << t;
}

TEST(Candidates, PrioritizeLanPutsLanThenV6ThenV4) {
  std::vector<SockAddr> v = {sa("198.51.100.7:1"), sa("[2001:db8::1]:2"), sa("192.168.1.5:3")};
  prioritize_lan(v);
  EXPECT_EQ(v, (std::vector<SockAddr>{sa("192.168.1.5:3"), sa("[2001:db8::1]:2"), sa("198.51.100.7:1")}));

  std::vector<SockAddr> w = {sa("203.0.113.1:1"), sa("[fd00::1]:2"), sa("10.1.2.3:3"), sa("203.0.113.2:4")};
  prioritize_lan(w);
  EXPECT_EQ(w, (std::vector<SockAddr>{sa("[fd00::1]:2"), sa("10.1.2.3:3"), sa("203.0.113.1:1"),
                                      sa("203.0.113.2:4")}));
  // lan_candidates keeps only the private addresses and leaves them in input order.
  EXPECT_EQ(lan_candidates({sa("203.0.113.1:1"), sa("10.1.2.3:3"), sa("[fd00::1]:2")}),
            (std::vector<SockAddr>{sa("10.1.2.3:3"), sa("[fd00::1]:2")}));
}

// An unspecified bound address is replaced by the primary IP with the bound port kept; a concrete
// bound address with no primary IP is pushed unchanged.
TEST(Candidates, PushFamilyAddsPrimaryThenBoundUnlessUnspecified) {
  std::vector<SockAddr> out;
  push_family(out, sa("0.0.0.0:4000"), ip("192.0.2.2"));
  EXPECT_EQ(out, std::vector<SockAddr>{sa("192.0.2.2:4000")});
  out.clear();
  push_family(out, sa("10.0.0.5:4000"), std::nullopt);
  EXPECT_EQ(out, std::vector<SockAddr>{sa("10.0.0.5:4000")});
}

// With loopback refused, a loopback bind yields at most one candidate, and each one is routable
// and carries the bound port.
TEST(Candidates, LocalCandidatesOfferNoLoopbackOrLinkLocal) {
  EnvGuard env(nullptr);
  for (const auto& c : local_candidates(sa("127.0.0.1:4000"), std::nullopt)) {
    EXPECT_TRUE(is_routable(c.ip)) << c.to_string();
    EXPECT_EQ(c.port, 4000);
  }
  EXPECT_TRUE(local_candidates(sa("127.0.0.1:4000"), std::nullopt).size() <= 1);
}

TEST(Candidates, PrimaryLocalIpFailsQuietly) {
  EXPECT_FALSE(primary_local_ip("not an address", "1.1.1.1:80"));
  EXPECT_FALSE(primary_local_ip("0.0.0.0:0", "nowhere"));
  auto lo = primary_local_ip("127.0.0.1:0", "127.0.0.2:80");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace tosk_p2p::stun
