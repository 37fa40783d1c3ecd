#include "tosk_protocol/log.h"

#include <gtest/gtest.h>

namespace tosk_protocol::log {
namespace {

TEST(LogLevel, ParsesNamesAndNumbers) {
  struct Case {
    std::optional<std::string_view> text;
    Level want;
  };
  for (const auto& c : std::initializer_list<Case>{{std::nullopt, Level::warn},
                                                   {"TRACE", Level::trace},
                                                   {"Debug", Level::debug},
                                                   {"4", Level::debug},
                                                   {"1", Level::error},
                                                   {"5", Level::trace},
                                                   {" info", Level::warn},
                                                   {"6", Level::warn},
                                                   {"", Level::warn}}) {
    EXPECT_EQ(parse_level(c.text), c.want) << c.text.value_or("<unset>");
  }
}

TEST(LogLine, Format) {
  const Field fields[] = {{"attempt", 3}};
  EXPECT_EQ(format_line(1714555800, Level::warn, "relay link lost", fields),
            "2024-05-01T09:30:00Z [WARN] relay link lost, attempt=3");
}

TEST(LogLine, FieldsWithoutMessageHaveNoLeadingSeparator) {
  const Field fields[] = {{"a", 1}, {"b", "x"}};
  EXPECT_EQ(format_line(0, Level::info, "", fields), "1970-01-01T00:00:00Z [INFO] a=1, b=x");
}

TEST(LogLine, ValueForms) {
  const std::uint8_t raw[] = {0x0a, 0xff};
  const Field fields[] = {{"bytes", ByteView(raw)}, {"neg", -5}, {"ok", true}, {"f", 1.5}};
  EXPECT_EQ(format_line(0, Level::error, "m", fields),
            "1970-01-01T00:00:00Z [ERROR] m, bytes=[0a ff], neg=-5, ok=true, f=1.5");
}

TEST(LogLine, ClockEdges) {
  EXPECT_EQ(format_line(-100, Level::warn, "x", {}), "1970-01-01T00:00:00Z [WARN] x");
  // 10000-01-01T00:00:00Z
  EXPECT_EQ(format_line(253402300800, Level::warn, "x", {}), "10000-01-01T00:00:00Z [WARN] x");
}

TEST(LogLine, ControlCharactersCannotForgeLines) {
  const Field fields[] = {{"from", "bob\n2024-01-01T00:00:00Z [ERROR] forged"}};
  const std::string line = format_line(0, Level::warn, "got\r\x01", fields);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "1970-01-01T00:00:00Z [WARN] got\\r\\x01, from=bob\\n2024-01-01T00:00:00Z [ERROR] forged");
}

std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LogWrite, FiltersByLevel) {
  set_sink_for_tests([](std::string_view l) { captured().emplace_back(l); });
  init(Level::warn);
  captured().clear();
  info("hidden");
  debug("hidden");
  warn("shown");
  error("shown too");
  set_sink_for_tests(nullptr);
  ASSERT_EQ(captured().size(), 2u);
  EXPECT_TRUE(captured()[0].ends_with("[WARN] shown\n"));
}

}  // namespace
}  // namespace tosk_protocol::log
