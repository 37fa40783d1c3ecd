// Socket address text forms.
#include "tosk_p2p/sock_addr.h"

#include <gtest/gtest.h>

namespace tosk_p2p {
namespace {

TEST(SockAddr, ParsesAndPrintsBothFamilies) {
  for (const char* text : {"192.0.2.1:4000", "[2001:db8::1]:65535", "0.0.0.0:0", "[::]:0"}) {
    auto a = SockAddr::parse(text);
    ASSERT_TRUE(a) << text;
    // Each good text must print back exactly, so IPv6 is bracketed and the port is always kept.
    EXPECT_EQ(a->to_string(), text);
  }
  // Refused: a missing port, port 65536, unbracketed IPv6, bracketed IPv4, a host name, and ports
  // with a sign or trailing text.
  for (const char* bad : {"", "192.0.2.1", "192.0.2.1:65536", "2001:db8::1:80", "[192.0.2.1]:80",
                          "host:80", "192.0.2.1:-1", "192.0.2.1:8x"})
    EXPECT_FALSE(SockAddr::parse(bad)) << bad;
}

TEST(SockAddr, ScopeAndFlowTellAddressesApart) {
  auto a = *SockAddr::parse("[fe80::1]:5");
  auto b = a;
  b.scope_id = 2;
  EXPECT_NE(a, b);
  b = a;
  b.flowinfo = 7;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tosk_p2p
