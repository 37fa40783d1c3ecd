// One direct message kept once, whatever the threads its copies are filed
// on: a tunnel's copy and the relay's can arrive within a millisecond of
// each other. A copy that could not be stored leaves nothing behind that
// would make the next copy look kept.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <latch>
#include <thread>
#include <vector>

#include "state_fixture.h"
#include "tosk_config/testing/small_tmpfs.h"
#include "tosk_daemon/react/dm_once.h"

namespace tosk_daemon::react::dm_once_test {
namespace {

using state::Filing;
using tosk_protocol::TransportKind;
using tosk_protocol::wire::payloads::DmData;

class DmOnce : public state::testing::StateFixture {
 protected:
  std::shared_ptr<state::DaemonState> bob() {
    tosk_config::Config cfg;
    cfg.nick = "bob";
    return make_state(std::move(cfg));
  }

  // Files `copies` copies of one message at the same moment, one thread
  // each: the first as the tunnel brings it, the others as the relay does
  // (each with a mailbox id of its own, so no two are the same record).
  std::vector<Filing> file_together(state::DaemonState& s, const std::string& text, std::int64_t ts, int copies) {
    std::vector<Filing> got(static_cast<std::size_t>(copies), Filing::not_filed);
    std::latch go(copies);
    std::vector<std::thread> threads;
    for (int c = 0; c < copies; ++c) {
      threads.emplace_back([&, c] {
        DmData dm{"alice", "", text, static_cast<std::uint64_t>(ts), static_cast<std::uint64_t>(c)};
        const TransportKind how = c == 0 ? TransportKind::p2p : TransportKind::relay_sealed;
        go.arrive_and_wait();
        got[static_cast<std::size_t>(c)] = file_dm_once(s, std::move(dm), how, alice);
      });
    }
    for (auto& t : threads) t.join();
    return got;
  }

  tosk_protocol::PeerKey alice = tosk_protocol::crypto::X25519Secret::generate().public_key();
};

TEST_F(DmOnce, CopiesFiledAtTheSameMomentAreKeptOnce) {
  auto s = bob();
  constexpr int messages = 40;
  constexpr int copies = 4;
  int doubled = 0;
  for (int m = 0; m < messages; ++m) {
    const auto got = file_together(*s, fmt::format("message {}", m), 1000 + m, copies);
    const auto stored = std::count(got.begin(), got.end(), Filing::stored);
    EXPECT_EQ(std::count(got.begin(), got.end(), Filing::duplicate), copies - 1) << "message " << m;
    if (stored > 1) ++doubled;
  }
  EXPECT_EQ(doubled, 0) << doubled << " of " << messages << " messages kept more than once";
  EXPECT_EQ(s->inbox()->len(), static_cast<std::size_t>(messages));
}

// Nothing stored is nothing kept: no copy filed meanwhile counts as a copy
// held (it would be acknowledged, and the sender drop it), and once there is
// room the next copy is stored.
TEST_F(DmOnce, CopiesThatCouldNotBeStoredLeaveTheNextOneToBeKept) {
  tosk_config::testing::SmallTmpfs disk(home.root() / "small", 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  std::filesystem::create_directories(home.tosk_home());
  std::filesystem::create_directory_symlink(disk.root(), home.tosk_home() / "inbox");
  auto s = bob();
  ASSERT_NE(s->inbox(), nullptr);
  ASSERT_TRUE(disk.fill());

  // Longer than a page: no room left in the log's last one takes it.
  const std::string text = "no room " + std::string(5000, '.');
  const auto full = file_together(*s, text, 5, 4);
  EXPECT_EQ(full, std::vector<Filing>(4, Filing::failed));

  disk.make_room();
  const auto room = file_together(*s, text, 5, 2);
  EXPECT_EQ(std::count(room.begin(), room.end(), Filing::stored), 1);
  EXPECT_EQ(std::count(room.begin(), room.end(), Filing::duplicate), 1);
  EXPECT_EQ(s->inbox()->len(), 1u);
}

}  // namespace
}  // namespace tosk_daemon::react::dm_once_test
