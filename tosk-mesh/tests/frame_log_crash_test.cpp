// A writer killed with SIGKILL at random points: every record whose append
// returned must be there after reopening, and nothing else but whole records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tosk_protocol/testing/temp_dir.h"
#include "tosk_mesh/framed/frame_log.h"

namespace tosk_mesh::framed {
namespace {

using tosk_protocol::Bytes;

struct CrashRecord {
  std::uint64_t index = 0;
  Bytes body;
  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"index", &CrashRecord::index},
                      tosk_protocol::Field{"body", &CrashRecord::body}};
  }
};

// Record n's body: its size swings between a few bytes and 96 KiB so that
// some writes are large enough to be cut short by the kill.
Bytes body_for(std::uint64_t n) {
  const std::size_t size = (n % 9 == 3) ? 96 * 1024 + n % 1000 : 1 + (n * 2654435761u) % 5000;
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(n * 31 + i);
  return b;
}

// The child: opens the log, appends up to `budget` records numbered on from
// what is there, reporting each number on `ack_fd` once its append returned,
// then waits to be killed.
[[noreturn]] void run_writer(const std::filesystem::path& dir, int ack_fd, std::uint64_t budget) {
  auto loaded = FrameLog::open<CrashRecord>(dir, "log.dat", inbox_log);
  if (!loaded) ::_exit(2);
  const std::uint64_t first = loaded->records.size();
  for (std::uint64_t n = first; n < first + budget; ++n) {
    if (!loaded->log.append(CrashRecord{n, body_for(n)})) ::_exit(3);
    if (::write(ack_fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
  for (;;) ::pause();
}

TEST(FrameLogCrash, KilledWriterNeverLosesAReturnedAppendNorLeavesACorruptRecord) {
  tosk_protocol::testing::TempDir tmp;
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t acked_total = 0;  // records known to have been appended
  bool any_acked = false;

  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(tmp.path(), fds[1], 40);
    }
    ::close(fds[1]);

    // Let it write a random number of records, then kill it at a random
    // moment of the next ones.
    const std::uint64_t wait_for = std::uniform_int_distribution<std::uint64_t>(0, 35)(rng);
    std::uint64_t seen = 0, n = 0;
    while (seen < wait_for && ::read(fds[0], &n, sizeof n) == sizeof n) {
      ++seen;
      acked_total = std::max(acked_total, n + 1);
      any_acked = true;
    }
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
    for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      acked_total = std::max(acked_total, n + 1);
      any_acked = true;
    }
    ::close(fds[0]);

    auto loaded = FrameLog::open<CrashRecord>(tmp.path(), "log.dat", inbox_log);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_GE(loaded->records.size(), acked_total);
    for (std::uint64_t i = 0; i < loaded->records.size(); ++i) {
      ASSERT_EQ(loaded->records[i].index, i);
      ASSERT_EQ(loaded->records[i].body, body_for(i)) << "record " << i;
    }
  }
  EXPECT_TRUE(any_acked);
}

}  // namespace
}  // namespace tosk_mesh::framed
