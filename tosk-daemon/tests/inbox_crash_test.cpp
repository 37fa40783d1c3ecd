// A daemon killed with SIGKILL while it appends and acknowledges: after
// reopening, every append and acknowledgement that returned is there, the
// numbering has no gap, and no record is damaged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "inbox_test_record.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::inbox {
namespace {

// The top bit marks a reported value as an acknowledgement rather than an append, so one pipe
// carries both. Sequence numbers here stay far below 2^63.
constexpr std::uint64_t ack_tag = std::uint64_t{1} << 63;

// The text of the record numbered `seq`: its number, then filler whose length
// swings up to 80 KiB so some writes are long enough to be cut short.
std::string text_for(std::uint64_t seq) {
  // When seq % 6 == 1 the filler is 80 KiB plus seq % 977; otherwise it is (seq * 40503) % 3000.
  // Seq 7 gets 81920 + 7 = 81927 bytes; seq 2 gets 81006 % 3000 = 6 bytes.
  const std::size_t fill = (seq % 6 == 1) ? 80 * 1024 + seq % 977 : (seq * 40503u) % 3000;
  std::string t = std::to_string(seq) + ":";
  for (std::size_t i = 0; i < fill; ++i) t.push_back(static_cast<char>('a' + (seq + i) % 26));
  return t;
}

// Runs in the forked child. Each append continues the numbering from len() + 1 and is reported on
// the pipe only after it returned. Every fourth record acknowledges "crash" through seq - 2,
// reported after ack() returns. Exit codes 2, 3 and 4 mark an open, append or pipe failure. The
// final pause() means the child ends only by the parent's kill, which the parent checks with
// WIFSIGNALED.
[[noreturn]] void run_daemon(const std::filesystem::path& root, int report_fd, std::uint64_t budget) {
  auto store = TestStore::open(root, "me");
  if (!store) ::_exit(2);
  auto report = [&](std::uint64_t v) {
    if (::write(report_fd, &v, sizeof v) != sizeof v) ::_exit(4);
  };
  const std::uint64_t first = (*store)->len() + 1;
  for (std::uint64_t seq = first; seq < first + budget; ++seq) {
    // Records with seq % 3 != 0 go to a DM from bob; the rest go to one of five rooms, so several
    // conversations share the numbering.
    auto got = (*store)->append(rec(text_for(seq), seq % 3 ? dm("bob") : room(seq % 5), 0));
    if (!got || *got != std::optional<std::uint64_t>(seq)) ::_exit(3);
    report(seq);
    if (seq % 4 == 0) {
      (*store)->ack("crash", seq - 2);
      report((seq - 2) | ack_tag);
    }
  }
  for (;;) ::pause();
}

TEST(InboxCrash, KilledDaemonKeepsEveryReturnedAppendAndAck) {
  tosk_protocol::testing::TempDir tmp;
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t appended = 0, acked = 0;

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_daemon(tmp.path(), fds[1], 40);
    }
    ::close(fds[1]);
    auto take = [&](std::uint64_t v) {
      if (v & ack_tag) acked = std::max(acked, v & ~ack_tag);
      else appended = std::max(appended, v);
    };
    // Reads a random 0–40 reports and then busy-waits 0–2000 µs, so the kill lands at varying
    // points, including in the middle of a long write.
    const int wait_for = std::uniform_int_distribution<int>(0, 40)(rng);
    std::uint64_t v = 0;
    for (int seen = 0; seen < wait_for && ::read(fds[0], &v, sizeof v) == sizeof v; ++seen) take(v);
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
    for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "daemon ended on its own with " << WEXITSTATUS(status);
    while (::read(fds[0], &v, sizeof v) == sizeof v) take(v);
    ::close(fds[0]);

    auto store = TestStore::open(tmp.path(), "me");
    ASSERT_TRUE(store) << store.error().message();
    const auto records = (*store)->read_after(0, SIZE_MAX);
    // The temporary directory is reused across rounds, so records accumulate. Every reported
    // append must be present, numbered 1, 2, 3… with no gap. Each record must hold the text and id
    // its number gives, so a cut-short write leaves no damaged record.
    ASSERT_GE(records.size(), appended);
    for (std::uint64_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      ASSERT_EQ(r.seq, i + 1);
      ASSERT_EQ(r.text, text_for(r.seq));
      ASSERT_EQ(r.id, id_for(r.text));
    }
    // The cursor is at least the highest reported acknowledgement and never beyond the records
    // kept.
    EXPECT_GE((*store)->cursor("crash"), acked);
    EXPECT_LE((*store)->cursor("crash"), records.size());
  }
  EXPECT_GT(appended, 0u);
}

}  // namespace
}  // namespace tosk_daemon::inbox
