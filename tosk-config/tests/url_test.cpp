/*
 * Tests parse_url and quote. It covers the parts of a URL and its serialized form, explicit
 * against default ports, and the texts parse_url refuses with code invalid_url. It also covers how
 * quote escapes bytes that could break or hide inside a line of output.
 */
#include "tosk_config/url.h"

#include <gtest/gtest.h>

#include "tosk_config/quote.h"

namespace tosk_config {
namespace {

TEST(Url, Parts) {
  // Scheme and host come back lower-cased, while userinfo, path, query and fragment keep their
  // case. serialize rebuilds the text with the explicit 8443 kept.
  auto u = parse_url("HTTPS://user:pw@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->serialize(), "https://user:pw@example.com:8443/a/b?q=1#frag");
}

TEST(Url, DefaultPorts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> effective;
  };
  // A port equal to the scheme's default, or left empty after ":", is stored as absent. Any other
  // port, even 0, is stored. port_or_default fills in the scheme's default, and gives none for
  // memory.
  for (const auto& c : {Case{"wss://h", {}, 443}, Case{"wss://h:443", {}, 443}, Case{"ws://h:80", {}, 80},
                        Case{"http://h:443", 443, 443}, Case{"https://h:80", 80, 80}, Case{"memory://h", {}, {}},
                        Case{"wss://h:", {}, 443}, Case{"wss://h:0", 0, 0}}) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->port_or_default(), c.effective) << c.text;
  }
}

TEST(Url, Refusals) {
  // Refused: empty text, no scheme, a scheme starting with a digit or holding a space, and an
  // empty host. Also refused: a port above 65535 or negative, an unclosed or trailed IPv6 bracket,
  // userinfo with no host, and a host byte above 0x7f.
  for (std::string_view text : {"", "h", "/x", "1ws://h", "w s://h", "wss://", "wss://:1", "wss://h:65536",
                                "wss://h:-1", "wss://[::1", "wss://[::1]x", "wss://a@", "wss://h\xc3\xa9"}) {
    auto u = parse_url(text);
    // The streamed u->serialize() is evaluated only when the expectation fails, that is when u
    // holds a value.
    EXPECT_FALSE(u) << text << " gave " << u->serialize();
    if (!u) {
      EXPECT_EQ(u.error().code(), "invalid_url");
    }
  }
}

TEST(Quote, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : {Case{"plain", "\"plain\""}, Case{"a\"b", "\"a\\\"b\""}, Case{"a\\b", "\"a\\\\b\""},
                        Case{"\n\r\t", "\"\\n\\r\\t\""}, Case{std::string_view("\0", 1), "\"\\0\""},
                        Case{"\x1b[31m", "\"\\u{1b}[31m\""}, Case{"\x7f", "\"\\u{7f}\""},
                        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, Case{"\xff", "\"\\xff\""},
                        Case{"\xc3", "\"\\xc3\""}, Case{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
                        Case{"a\u009b" "1m", "\"a\\u{9b}1m\""}, Case{"x\u202ey", "\"x\\u{202e}y\""},
                        Case{"\u2066", "\"\\u{2066}\""}}) {
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace tosk_config
