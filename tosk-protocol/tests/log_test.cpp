/*
 * Tests the logging module. parse_level maps optional level text to a Level. format_line and
 * format_event build one escaped line of time, level, message and fields. TinySubscriber filters
 * callsites by level and numbers spans. The write functions pass lines at or above the init level
 * to the sink.
 */
#include "tosk_protocol/log.h"

#include "tosk_protocol/error.h"

#include <gtest/gtest.h>

namespace tosk_protocol::log {
namespace {

TEST(LogLevel, ParsesNamesAndNumbers) {
  struct Case {
    std::optional<std::string_view> text;
    Level want;
  };
  // Names match in any case, and the numbers 1 to 5 run from error to trace. Unset, empty, padded
  // or out-of-range text gives warn.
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
  // Fields follow the message after a comma and a space, each written as name=value.
  EXPECT_EQ(format_line(1714555800, Level::warn, "relay link lost", fields),
            "2024-05-01T09:30:00Z [WARN] relay link lost, attempt=3");
}

TEST(LogLine, FieldsWithoutMessageHaveNoLeadingSeparator) {
  const Field fields[] = {{"a", 1}, {"b", "x"}};
  // An empty message adds no text, so the first field follows the level directly.
  EXPECT_EQ(format_line(0, Level::info, "", fields), "1970-01-01T00:00:00Z [INFO] a=1, b=x");
}

TEST(LogLine, ValueForms) {
  const std::uint8_t raw[] = {0x0a, 0xff};
  // Bytes print as space-separated lower-case hex in brackets, and booleans print as words.
  const Field fields[] = {{"bytes", ByteView(raw)}, {"neg", -5}, {"ok", true}, {"f", 1.5}};
  EXPECT_EQ(format_line(0, Level::error, "m", fields),
            "1970-01-01T00:00:00Z [ERROR] m, bytes=[0a ff], neg=-5, ok=true, f=1.5");
}

TEST(LogLine, ClockEdges) {
  // Times before the epoch print as the epoch, and a year longer than four digits is printed in
  // full.
  EXPECT_EQ(format_line(-100, Level::warn, "x", {}), "1970-01-01T00:00:00Z [WARN] x");
  // 10000-01-01T00:00:00Z
  EXPECT_EQ(format_line(253402300800, Level::warn, "x", {}), "10000-01-01T00:00:00Z [WARN] x");
}

TEST(LogLine, ControlCharactersCannotForgeLines) {
  const Field fields[] = {{"from", "bob\n2024-01-01T00:00:00Z [ERROR] forged"}};
  // Control characters become backslash escapes, so a field that holds a line feed stays on one
  // line.
  const std::string line = format_line(0, Level::warn, "got\r\x01", fields);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "1970-01-01T00:00:00Z [WARN] got\\r\\x01, from=bob\\n2024-01-01T00:00:00Z [ERROR] forged");
}

TEST(LogEvent, MessageIsWrittenWhereItStandsWithoutNameOrSeparator) {
  struct Case {
    std::vector<Field> fields;
    std::string_view want;
  };
  const Case cases[] = {
      {{{"message", "relay link lost"}, {"attempt", 3}}, "relay link lost, attempt=3"},
      // Fields first: the message follows the last value directly.
      {{{"a", 1}, {"b", "x"}, {"message", "done"}}, "a=1, b=xdone"},
      // An empty message still counts as written, so the next field gets a separator.
      {{{"message", ""}, {"a", 1}}, ", a=1"},
      {{{"a", 1}, {"b", 2}}, "a=1, b=2"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_event(0, Event{Level::info, c.fields}), "1970-01-01T00:00:00Z [INFO] " + std::string(c.want));
  }
}

TEST(LogEvent, WiderValueKinds) {
  const Error err("io_error", "disk full");
  Error wrapped = err;
  wrapped.context("save contacts");
  const Field fields[] = {
      {"big", static_cast<Uint128>(-1)},
      {"low", static_cast<Int128>(-1) << 100},
      {"zero", Int128(0)},
      {"err", wrapped},
      {"dbg", Debug{"Some(3)"}},
  };
  EXPECT_EQ(format_event(0, Event{Level::warn, fields}),
            "1970-01-01T00:00:00Z [WARN] big=340282366920938463463374607431768211455, "
            "low=-1267650600228229401496703205376, zero=0, err=save contacts: disk full, dbg=Some(3)");
}

TEST(LogSubscriber, EnablesByLevelAndHandsOutSpanIdsFromOne) {
  // Callsites at warn or above get always and lower ones get never; no max level hint is given.
  TinySubscriber s(Level::warn);
  struct Case {
    Level level;
    Interest want;
  };
  for (const auto& c : {Case{Level::trace, Interest::never}, Case{Level::debug, Interest::never},
                        Case{Level::info, Interest::never}, Case{Level::warn, Interest::always},
                        Case{Level::error, Interest::always}}) {
    EXPECT_EQ(s.register_callsite(c.level), c.want);
  }
  EXPECT_FALSE(s.max_level_hint().has_value());
  // Span ids start at 1 and rise by one. clone returns the same id, close reports false, and
  // entering a span does not make it current.
  EXPECT_EQ(s.new_span(), 1u);
  EXPECT_EQ(s.new_span(), 2u);
  EXPECT_EQ(s.new_span(), 3u);
  EXPECT_EQ(s.clone_span(2), 2u);
  EXPECT_FALSE(s.try_close(2));
  s.enter(2);
  EXPECT_FALSE(s.current_span().has_value());
  s.exit(2);
}

// A function-local static, so the capture-free lambda below can reach it.
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LogWrite, FiltersByLevel) {
  // The sink is set before init, and it is removed before the assertions so that a failed ASSERT
  // does not leave it installed.
  set_sink_for_tests([](std::string_view l) { captured().emplace_back(l); });
  init(Level::warn);
  captured().clear();
  info("hidden");
  debug("hidden");
  warn("shown");
  error("shown too");
  set_sink_for_tests(nullptr);
  ASSERT_EQ(captured().size(), 2u);
  // Each written line ends with a line feed.
  EXPECT_TRUE(captured()[0].ends_with("[WARN] shown\n"));
}

}  // namespace
}  // namespace tosk_protocol::log
