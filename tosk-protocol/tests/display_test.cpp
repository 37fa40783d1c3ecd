#include "tosk_protocol/display.h"

#include <gtest/gtest.h>

namespace tosk_protocol {
namespace {

TEST(EscapeDisplay, MakesWhatATerminalActsOnVisible) {
  struct Case {
    std::string in;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"plain text, caf\u00e9 \u2713", "plain text, caf\u00e9 \u2713"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},  // OSC window title
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"a\x7f" "b", R"(a\u007fb)"},
      {"a\u009b" "31mb", R"(a\u009b31mb)"},          // C1 CSI
      {"a\u0085b", R"(a\u0085b)"},                   // C1 next line
      {"photo\u202egpj.exe", R"(photo\u202egpj.exe)"},
      {"\u061c\u200e\u200f\u202a\u2066\u2069", R"(\u061c\u200e\u200f\u202a\u2066\u2069)"},
      {"\u2065\u2070\u202f", "\u2065\u2070\u202f"},  // neighbours stay
      {"back\\slash", "back\\slash"},
      {"a\xff" "b", R"(a\xffb)"},
      {"\xc0\x8a", R"(\xc0\x8a)"},                   // overlong line feed
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},           // surrogate
      {"cut\xe2\x80", R"(cut\xe2\x80)"},             // truncated sequence
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_display(c.in), c.shown) << c.in;
}

TEST(EscapeDisplay, EscapedTextIsAFixedPoint) {
  const std::string once = escape_display("x\x1b[2J\u202e\xff\ny");
  // A backslash is left as is and the escapes are plain ASCII, so a second pass changes nothing.
  EXPECT_EQ(escape_display(once), once);
}

}  // namespace
}  // namespace tosk_protocol
