// Self-restart's pure parts: the period rule, the stale-file clean-up, the
// executable stamp and which transfers hold a restart off.
#include "tosk_daemon/daemon/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::restart {
namespace {

using state::transfers::TransferEntry;
using state::transfers::TransferId;
using state::transfers::TransferMap;
using tosk_protocol::testing::TempDir;

TEST(Restart, Periods) {
  const Seconds fallback(60);
  // Only plain digits with at most one leading '+' are read. Zero, fractions, a minus sign, "++",
  // surrounding spaces, letters and a value of 2^64 all give the fallback.
  const std::pair<std::optional<std::string>, Seconds> cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"0", fallback},
      {"1.5", fallback},
      {"-5", fallback},
      {" 5", fallback},
      {"5 ", fallback},
      {"abc", fallback},
      {"++5", fallback},
      {"18446744073709551616", fallback},  // 2^64
      {"+5", Seconds(5)},
      {"30", Seconds(30)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_period(text, fallback), want) << text.value_or("<unset>");
  // With nothing set the check interval is 60 seconds. The update check treats "0" like unset and
  // uses 21600 seconds, but takes "+30" as 30.
  EXPECT_EQ(check_interval(tosk_config::Env::fixed({})), Seconds(60));
  EXPECT_EQ(update_check_interval(tosk_config::Env::fixed({{"TOSK_UPDATE_CHECK_SECS", "0"}})), Seconds(21600));
  EXPECT_EQ(update_check_interval(tosk_config::Env::fixed({{"TOSK_UPDATE_CHECK_SECS", "+30"}})), Seconds(30));
}

TEST(Restart, CleanupRemovesOnlyDeeperCopiesAndDownloadsNobodyWrites) {
  tosk_config::testing::LogCapture logs;
  TempDir dir;
  const fs::path exe = dir.path() / "tosk";
  // Going by the gone set below, both unlocked downloads are removed whether fresh or two hours
  // old, and only the locked one stays. Plain .old, staging files without .old, .new, .old.bak,
  // the rollback marker and another name's .old are all kept.
  const char* names[] = {"tosk",         "tosk.old",         "tosk.old.old",       "tosk.old.staging",
                         "tosk.old.staging-version", "tosk.staging", "tosk.staging-version", "tosk.new",
                         "tosk.old.bak", "tosk.download-abc123", "tosk.download-def456", "tosk.download-ghi789",
                         "toskother.old", "tosk.rollback-pending"};
  for (const char* n : names) std::ofstream(dir.path() / n) << n;
  // One download left by a crash long ago, one a stop left a moment ago, and
  // one of a check running now: its writer holds it locked.
  fs::last_write_time(dir.path() / "tosk.download-abc123", fs::file_time_type::clock::now() - std::chrono::hours(2));
  const int writing = ::open((dir.path() / "tosk.download-def456").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writing, 0);
  // LOCK_NB makes flock fail at once instead of waiting if the lock is already held; holding it
  // across the clean-up marks this download as still being written.
  ASSERT_EQ(::flock(writing, LOCK_EX | LOCK_NB), 0);
  cleanup_stale_siblings_at(exe);
  ::close(writing);
  const std::set<std::string> gone{"tosk.old.old", "tosk.old.staging", "tosk.old.staging-version",
                                   "tosk.download-abc123", "tosk.download-ghi789"};
  // Each of the five removals logs once, which the count below checks against gone.size().
  for (const char* n : names) EXPECT_EQ(fs::exists(dir.path() / n), !gone.contains(n)) << n;
  EXPECT_EQ(logs.count("removed stale update artifact"), gone.size());
}

TEST(Restart, OldCopySuffixes) {
  // Accepted suffixes are one or more ".old" segments, optionally followed by ".staging" or
  // ".staging-version".
  for (std::string_view s : {".old", ".old.old", ".old.staging", ".old.old.staging-version"}) {
    EXPECT_TRUE(is_old_copy_suffix(s)) << s;
  }
  for (std::string_view s : {"", ".", ".staging", ".staging-version", ".new", ".old.bak", ".oldx", "old", ".old."}) {
    EXPECT_FALSE(is_old_copy_suffix(s)) << s;
  }
}

TEST(Restart, StampSeesTouchAndSize) {
  TempDir dir;
  const fs::path f = dir.path() / "tosk";
  // A file that does not exist has no stamp.
  EXPECT_EQ(stamp(f), std::nullopt);
  std::ofstream(f) << "abc";
  auto first = stamp(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 3u);
  // The size stays 3 bytes and only the write time moves 5 seconds, yet the stamp changes, so the
  // stamp compares times as well as size.
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_NE(stamp(f), first);
}

TEST(Restart, WhichTransfersDeferARestart) {
  TransferMap map;
  TransferId stuck{}, moving{}, offer{}, send{};
  stuck[0] = 1;
  moving[0] = 2;
  offer[0] = 3;
  send[0] = 4;
  auto receiving = [](std::uint64_t done) {
    TransferEntry::Receiving r;
    r.done_bytes = done;
    return TransferEntry{r};
  };
  // Reloaded at start-up: sitting still.
  map.insert(stuck, receiving(100));
  // The activity tracker snapshots the map when it is built, so an entry already present with
  // unchanged bytes counts zero.
  TransferActivity activity(map);
  EXPECT_EQ(activity.count(map), 0u);

  map.insert(moving, receiving(0));  // new since the last count
  // A receiving entry counts when it is new since the last count or its done_bytes changed. Each
  // count updates the snapshot, so the same 10 bytes seen a second time count zero.
  EXPECT_EQ(activity.count(map), 1u);
  map.insert(moving, receiving(10));  // its bytes moved
  EXPECT_EQ(activity.count(map), 1u);
  EXPECT_EQ(activity.count(map), 0u);  // and then stopped

  map.insert(offer, TransferEntry{TransferEntry::Pending{}});
  map.insert(send, TransferEntry{TransferEntry::Sending{}});
  EXPECT_EQ(activity.count(map), 2u);
  EXPECT_EQ(activity.count(map), 2u);  // offers and sends always count
}

}  // namespace
}  // namespace tosk_daemon::restart
