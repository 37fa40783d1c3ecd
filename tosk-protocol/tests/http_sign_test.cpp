/*
 * Checks that signing_bytes joins a fixed tag, the path, nick, timestamp, nonce and body with line
 * feeds, and refuses header parts that hold a line feed; signing_bytes_in does the same with a tag
 * the caller chooses.
 */
#include "tosk_protocol/http_sign.h"

#include <gtest/gtest.h>

namespace tosk_protocol {
namespace {

// Dereferences the result without checking it, so call it only where signing succeeded.
std::string text(const Result<Bytes>& b) { return std::string(as_chars(*b)); }

TEST(SigningBytes, JoinsPartsWithLineFeeds) {
  const std::string nonce(32, '0');
  auto b = signing_bytes("/bbs", "bob", 100, nonce, "{}");
  ASSERT_TRUE(b);
  // 60 = tag 11 + path 4 + nick 3 + timestamp 3 + nonce 32 + body 2, plus five line feeds.
  EXPECT_EQ(b->size(), 60u);
  EXPECT_EQ(text(b), "tosk-bbs-v1\n/bbs\nbob\n100\n" + nonce + "\n{}");
}

TEST(SigningBytes, TimestampAndBodyEdges) {
  struct Case {
    TimestampSecs ts;
    std::string_view body;
    std::string want;
  };
  // The body comes last, so it may hold line feeds or be empty; negative timestamps keep their
  // minus sign.
  for (const auto& c : std::initializer_list<Case>{
           {-5, "{}", "tosk-bbs-v1\n/p\nn\n-5\nx\n{}"},
           {0, "", "tosk-bbs-v1\n/p\nn\n0\nx\n"},
           {std::numeric_limits<std::int64_t>::min(), "a\nb",
            "tosk-bbs-v1\n/p\nn\n-9223372036854775808\nx\na\nb"},
       }) {
    EXPECT_EQ(text(signing_bytes("/p", "n", c.ts, "x", c.body)), c.want);
  }
  EXPECT_EQ(text(signing_bytes_in("other", "/p", "n", 1, "x", "b")), "other\n/p\nn\n1\nx\nb");
}

TEST(SigningBytes, RefusesLineFeedInHeaderParts) {
  // Without the refusal these two requests would sign the same bytes.
  EXPECT_FALSE(signing_bytes("/bbs\nbob", "eve", 1, "x", ""));
  EXPECT_FALSE(signing_bytes("/bbs", "bob\neve", 1, "x", ""));
  auto e = signing_bytes("/bbs", "bob", 1, "x\n", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), "bad_arg");
  EXPECT_EQ(e.error().message(), "nonce must not contain a line feed");
}

}  // namespace
}  // namespace tosk_protocol
