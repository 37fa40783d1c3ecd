// The warning printed when the enveloped record stream cannot be used.
#include <gtest/gtest.h>

#include "tosk_cli/stream/records_fallback.h"

namespace tosk_cli::stream {
namespace {

// The `older` case words the cause as an older daemon; the other case says the enveloped stream
// could not be used. Control characters in `detail` are printed as escapes (\n, \x1b), so the
// warning stays one line and cannot emit a terminal sequence.
TEST(RecordsFallbackWarn, ByteForByte) {
  struct Case {
    bool older;
    std::string detail;
    std::string_view attempting;
    std::string_view line;
  };
  const Case cases[] = {
      {true, "daemon does not know this command (unknown_command)", "live event stream",
       "tosk: live event stream: older daemon (daemon does not know this command (unknown_command)) — falling back "
       "to bare events; lines will carry no `prov` envelope\n"},
      {false, "not_permitted: agents may not", "event snapshot",
       "tosk: event snapshot: could not use the enveloped stream (not_permitted: agents may not) — falling back to "
       "bare events; lines will carry no `prov` envelope\n"},
      {false, "x\n\x1b[2Jy", "event snapshot",
       "tosk: event snapshot: could not use the enveloped stream (x\\n\\x1b[2Jy) — falling back to bare events; "
       "lines will carry no `prov` envelope\n"},
  };
  for (const auto& c : cases) {
    RecordsFallback fallback{.detail = c.detail, .older = c.older};
    ::testing::internal::CaptureStderr();
    fallback.warn(c.attempting);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace tosk_cli::stream
