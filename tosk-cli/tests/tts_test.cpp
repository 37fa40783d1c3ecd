// Speech: what is spoken, how the program is run, and one run at a time. A
// stub program on a test PATH records its arguments and standard input.
#include "tosk_cli/tts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_view/testing/golden.h"

namespace tosk_cli::tts {
namespace {

namespace fs = std::filesystem;
namespace pl = tosk_protocol::wire::payloads;
using W = tosk_protocol::wire::WireEvent;

// Writes `name` into `bin`: it appends "argv|stdin" to LOG and fails the
// test's check when another run is still going (a lock directory).
void write_stub(const fs::path& bin, const std::string& name, const fs::path& log) {
  // The script sets its own PATH because the test PATH holds only the stub directory, which would
  // leave mkdir, cat, sleep and printf unfound; mkdir of the lock fails when it already exists,
  // which marks an overlapping run, and the short sleep keeps each run open long enough for an
  // overlap to show.
  const fs::path p = bin / name;
  std::ofstream(p) << "#!/bin/sh\n"
                      "PATH=/usr/bin:/bin\n"
                      "if ! mkdir '" << log.string() << ".lock' 2>/dev/null; then echo OVERLAP >> '" << log.string() << "'; fi\n"
                      "input=$(cat)\n"
                      "sleep 0.05\n"
                      "printf '%s %s|%s\\n' \"$0\" \"$*\" \"$input\" >> '" << log.string() << "'\n"
                      "rmdir '" << log.string() << ".lock'\n";
  // Owner read, write and execute, so the script can be run when found on PATH.
  fs::permissions(p, fs::perms::owner_all);
}

class PathGuard {
 public:
  // Holds the old PATH (empty if unset) and puts it back on destruction, so a failed assertion
  // does not leave the stub directory on PATH for later tests.
  explicit PathGuard(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The exact argument string the stub logs after its own path.
constexpr std::string_view args = "-v en-us -p 48 -s 178 -a 100 --stdin";

TEST(Speakable, CleansAndCuts) {
  // Newlines are removed with no space put in their place; tab, ESC, U+0085 and DEL go too, while
  // the printable "[0m" stays. Text that is empty or only whitespace, Unicode spaces included,
  // gives nothing.
  EXPECT_EQ(speakable("two\nwords"), "twowords");
  EXPECT_EQ(speakable("a\tb\x1b[0m\u0085c\x7f"), "ab[0mc");
  EXPECT_EQ(speakable("  \n \r\n"), std::nullopt);
  EXPECT_EQ(speakable(""), std::nullopt);
  EXPECT_EQ(speakable("\u3000\u00a0"), std::nullopt);  // Unicode spaces only
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += (i % 2 ? "é" : "\n");
  // One x, then 1000 characters alternating newline and é: 500 é remain, and the cut keeps 400
  // characters, x and 399 é, so the limit counts characters, not the two bytes each é takes.
  long_text = "x" + long_text;
  const auto cut = speakable(long_text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "x" + [] { std::string s; for (int i = 0; i < 399; ++i) s += "é"; return s; }());
}

TEST(RunEspeak, ExactArgumentsAndTextOnStdin) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "log";
  write_stub(dir.path(), "espeak-ng", log);
  write_stub(dir.path(), "espeak", dir.path() / "other");
  PathGuard path(dir.path());
  // Shell metacharacters reach stdin verbatim, so the text passes through no shell; "other" never
  // appears because espeak-ng is found first and espeak is not tried.
  ASSERT_TRUE(run_espeak("hello; rm -rf ~ $(id)"));
  EXPECT_EQ(tosk_view::testing::read_file(log.string()),
            (dir.path() / "espeak-ng").string() + " " + std::string(args) + "|hello; rm -rf ~ $(id)\n");
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

TEST(RunEspeak, FallsBackToEspeakThenToSilence) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "log";
  write_stub(dir.path(), "espeak", log);
  {
    PathGuard path(dir.path());
    // Only espeak exists here, so it is used; the inner scope puts PATH back before a second guard
    // points it at an empty directory.
    ASSERT_TRUE(run_espeak("hi"));
  }
  EXPECT_EQ(tosk_view::testing::read_file(log.string()), (dir.path() / "espeak").string() + " " + std::string(args) + "|hi\n");

  tosk_protocol::testing::TempDir empty;
  PathGuard path(empty.path());
  // With neither program present the call still succeeds, and the text is simply not spoken.
  EXPECT_TRUE(run_espeak("nobody hears this"));
}

TEST(RunEspeak, ProgramThatNeverReadsDoesNotKillTheClient) {
  tosk_protocol::testing::TempDir dir;
  // A program that exits without reading: writing 1 MiB into its stdin outlasts the pipe buffer,
  // and the test passes only if that write does not end the process.
  std::ofstream(dir.path() / "espeak-ng") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir.path() / "espeak-ng", fs::perms::owner_all);
  PathGuard path(dir.path());
  SpeechQueue q([](const std::string& t) { (void)run_espeak(t); });
  ASSERT_TRUE(q.start());
  q.push(std::string(1 << 20, 'a'));  // far more than a pipe holds
  q.wait_idle();
  SUCCEED();
}

TEST(SpeechQueue, SpeaksInOrderOneAtATime) {
  tosk_protocol::testing::TempDir dir;
  const fs::path log = dir.path() / "log";
  write_stub(dir.path(), "espeak-ng", log);
  PathGuard path(dir.path());
  SpeechQueue q([](const std::string& t) { (void)run_espeak(t); });
  ASSERT_TRUE(q.start());
  // Three texts queued at once; the log must hold them in push order with no OVERLAP line between,
  // so each run ends before the next starts.
  for (const char* t : {"one", "two", "three"}) q.push(t);
  q.wait_idle();
  const std::string prefix = (dir.path() / "espeak-ng").string() + " " + std::string(args) + "|";
  EXPECT_EQ(tosk_view::testing::read_file(log.string()), prefix + "one\n" + prefix + "two\n" + prefix + "three\n");
}

TEST(SpeechQueue, NotStartedDropsTexts) {
  int runs = 0;
  // Without start the queue drops what it is given, and wait_idle still returns.
  SpeechQueue q([&](const std::string&) { ++runs; });
  q.push("lost");
  q.wait_idle();
  EXPECT_EQ(runs, 0);
}

TEST(SpokenText, OnlyChatAndOnlyWhenExactlyOne) {
  const W room = W::PeerMessage{pl::PeerMessageData{.from = "bob", .text = "hello room"}};
  const W direct = W::Dm{pl::DmData{.from = "bob", .text = "psst"}};
  // The second argument turns speech on only when it is exactly "1"; "true", empty and null do
  // not, and system notices are never spoken.
  EXPECT_EQ(stream::spoken_text(room, "1"), "hello room");
  EXPECT_EQ(stream::spoken_text(direct, "1"), "psst");
  EXPECT_EQ(stream::spoken_text(room, "true"), std::nullopt);
  EXPECT_EQ(stream::spoken_text(room, ""), std::nullopt);
  EXPECT_EQ(stream::spoken_text(room, nullptr), std::nullopt);
  EXPECT_EQ(stream::spoken_text(W::System{pl::SystemNotice{"a", "b"}}, "1"), std::nullopt);
}

}  // namespace
}  // namespace tosk_cli::tts
