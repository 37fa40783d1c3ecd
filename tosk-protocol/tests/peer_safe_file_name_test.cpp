#include "tosk_protocol/peer/safe_file_name.h"

#include <gtest/gtest.h>

#include <vector>

#include "tosk_protocol/codec/reader.h"

namespace tosk_protocol::peer {
namespace {

TEST(SafeFileName, KeepsTheLastPartTrimmedOrRefuses) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  using namespace std::string_view_literals;
  const std::initializer_list<Case> cases = {
      {"a/b/c.txt", "c.txt"},
      {"..\\..\\evil.sh", "evil.sh"},
      {"  report.pdf  ", "report.pdf"},
      {"dir/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"  ..  ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"r\u00e9sum\u00e9.pdf", "r\u00e9sum\u00e9.pdf"},
      // Beyond the basics: what a hostile sender might try.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/", std::nullopt},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\me\\x.txt", "x.txt"},
      {"a/b\\c/d.txt", "d.txt"},
      {"x/\u2003..\u2003", std::nullopt},  // em spaces around ".." trim away
      {"a\0b"sv, std::nullopt},
      {"bell\x07.txt", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\u009f.txt", std::nullopt},
      {"\xff\xfe.txt", std::nullopt},
      {"cut\xc3/ok.txt", std::nullopt},
      // Names that are odd but harmless pass unchanged.
      {"my file.txt", "my file.txt"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"nb\u00a0sp", "nb\u00a0sp"},
      {"report.pdf\u0085", "report.pdf"},  // NEL is white space, trimmed before the check
      {"\u65e5\u672c.txt", "\u65e5\u672c.txt"},
  };
  for (const auto& c : cases) {
    const auto got = safe_file_name(c.name);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " gave " << got.value_or("");
    }
  }
}

TEST(SafeFileName, ResultIsAlwaysAPlainName) {
  // Whatever comes in, a result never holds a separator or names a folder.
  for (std::string_view name : {"a/../b", "..\\x", "x/.", "./y", " / z ", "q\\\\"}) {
    const auto got = safe_file_name(name);
    if (!got) continue;
    EXPECT_EQ(got->find_first_of("/\\"), std::string::npos) << name;
    EXPECT_NE(*got, ".");
    EXPECT_NE(*got, "..");
  }
}

TEST(SafeFileName, LongNamesAreCutKeepingTheExtension) {
  const std::string e_acute = "\u00e9";  // two bytes
  struct Case {
    std::string name;
    std::string want;
  };
  const std::string a300(300, 'a');
  const std::vector<Case> cases = {
      {std::string(200, 'n'), std::string(200, 'n')},  // at the limit: unchanged
      {std::string(201, 'n'), std::string(200, 'n')},
      {a300 + ".txt", std::string(196, 'a') + ".txt"},
      {"dir/" + a300 + ".tar.gz", std::string(197, 'a') + ".gz"},
      // An "extension" too long to be one is cut like the rest.
      {"x." + a300, "x." + std::string(198, 'a')},
      // A leading dot is a hidden file's name, not an extension.
      {"." + a300, "." + std::string(199, 'a')},
      // The cut never splits a character: 100 two-byte characters fill 200
      // bytes exactly; an odd-length extension moves the cut back a byte.
      {[&] { std::string s; for (int i = 0; i < 150; ++i) s += e_acute; return s + ".pdf"; }(),
       [&] { std::string s; for (int i = 0; i < 98; ++i) s += e_acute; return s + ".pdf"; }()},
      {[&] { std::string s; for (int i = 0; i < 150; ++i) s += e_acute; return s + ".gz"; }(),
       [&] { std::string s; for (int i = 0; i < 98; ++i) s += e_acute; return s + ".gz"; }()},
      {"n" + [&] { std::string s; for (int i = 0; i < 150; ++i) s += e_acute; return s; }(),
       "n" + [&] { std::string s; for (int i = 0; i < 99; ++i) s += e_acute; return s; }()},
  };
  for (const auto& c : cases) {
    const auto got = safe_file_name(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name.size();
    EXPECT_LE(got->size(), max_file_name_bytes);
    EXPECT_TRUE(valid_utf8(*got));
  }
}

}  // namespace
}  // namespace tosk_protocol::peer
