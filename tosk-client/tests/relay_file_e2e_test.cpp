// Small files sealed through the stand-in relay end to end: alice's and
// bob's `tosk run` daemons in temporary homes, driven through the client
// library; what bob received is read from his download folder and, once he
// stopped, from his inbox on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <thread>

#include "alice_and_bob.h"

namespace tosk_test::file_e2e {
namespace {

using namespace std::chrono_literals;
using tosk_protocol::wire::WireEvent;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace fs = std::filesystem;

// Deterministic bytes that wrap within char: seed 3 gives 3, 16, 29, … Different seeds give
// different contents, so one round's file can be told from another's.
std::string content(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// Reads the whole file in binary; a missing file yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes into the daemon's world root; reusing a name replaces that file.
fs::path put(Daemon& d, const std::string& name, const std::string& bytes) {
  const fs::path p = d.world.root() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Always sends to "bob", through a fresh client, with a 30 s deadline.
tosk_protocol::Result<tosk_protocol::CmdResponse> send_file(Daemon& from, const fs::path& path) {
  auto cl = from.client();
  return cl.request_deadline(c::FileSend{"bob", path.string()}, 30s);
}

bool wait_for_size(const fs::path& p, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    // file_size reports an error for a missing file, and !ec keeps that from passing as a match;
    // polls every 20 ms for up to 20 s.
    if (fs::file_size(p, ec) == size && !ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RelayFile, ASmallFileReachesAStoppedRecipientOnceAndNeverReplacesAnything) {
  AliceAndBob w;
  const fs::path downloads = w.bob.world.root() / "Downloads" / "tosk";
  // Bob is stopped first, so the answer must say the file was left at the relay: name, 100000
  // bytes, count 1.
  w.stop_bob();
  const std::string bytes = content(100000, 3);
  auto sent = send_file(w.alice, put(w.alice, "f.bin", bytes));
  ASSERT_TRUE(sent) << sent.error().message() << w.alice.proc->err();
  EXPECT_EQ(*sent, tosk_protocol::CmdResponse(resp::FileSealedToRelay{"f.bin", 100000, 1}));

  w.start_bob();
  ASSERT_TRUE(wait_for_size(downloads / "f.bin", 100000)) << w.bob.proc->err();
  // Waiting for bob's file_blob_ack to the relay ensures the item is acknowledged before the
  // restart checks below.
  ASSERT_TRUE(w.relay.wait_event([](const nlohmann::json& j) { return is_event(j, "envelope", "file_blob_ack", "bob"); }))
      << w.bob.proc->err();
  EXPECT_EQ(read_file(downloads / "f.bin"), bytes);
  struct stat meta{};
  ASSERT_EQ(::stat((downloads / "f.bin").c_str(), &meta), 0);
  EXPECT_EQ(meta.st_mode & 0777, 0600u);
  w.stop_bob();

  // Acknowledged: a restart brings nothing back.
  w.start_bob();
  w.stop_bob();
  // After the acknowledgement, the relay sent bob the FileBlobItem exactly once over both runs.
  EXPECT_EQ(w.count_events([](const nlohmann::json& j) { return is_event(j, "sent", "FileBlobItem", "bob"); }), 1u);

  // A planted link under the next free name is passed over, not followed.
  const fs::path target = w.bob.world.root() / "target.txt";
  std::ofstream(target) << "keep me";
  // "f (1).bin" is the next free name after f.bin; a link there pointing at target.txt must be
  // skipped.
  fs::create_symlink(target, downloads / "f (1).bin");
  w.start_bob();
  auto bob_sees = w.bob.client();
  ASSERT_TRUE(bob_sees.subscribe());
  auto second = send_file(w.alice, put(w.alice, "f.bin", content(10, 9)));
  ASSERT_TRUE(second) << second.error().message();
  auto done = first_event<WireEvent::FileDone>(bob_sees, 20s);
  ASSERT_TRUE(done) << w.bob.proc->err();
  // The link is passed over, so the second file lands at "f (2).bin", while f.bin and the link's
  // target stay as they were.
  EXPECT_EQ(done->transfer_id, "relay-2");
  EXPECT_EQ(done->name, "f.bin");
  EXPECT_EQ(done->dest, (downloads / "f (2).bin").string());
  ASSERT_TRUE(wait_for_size(downloads / "f (2).bin", 10)) << w.bob.proc->err();
  EXPECT_EQ(read_file(downloads / "f.bin"), bytes);
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(downloads / "f (1).bin"));
}

// "Left at the relay" holds the moment it is said: the sender killed right
// after the answer has lost nothing, round after round, and bob gets every
// file.
TEST(RelayFile, AFileAnsweredAsLeftAtTheRelayIsThereWhenItsSenderIsKilledAtOnce) {
  AliceAndBob w;
  w.stop_bob();
  constexpr std::size_t rounds = 3;
  // Counts relay_file_to_device envelopes from alice, one per file the relay holds.
  const auto files_at_relay = [&] {
    return w.count_events([](const nlohmann::json& j) { return is_event(j, "envelope", "relay_file_to_device", "alice"); });
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string name = "r" + std::to_string(round) + ".bin";
    auto sent = send_file(w.alice, put(w.alice, name, content(90000, static_cast<char>(round))));
    ASSERT_TRUE(sent) << sent.error().message() << w.alice.proc->err();
    ASSERT_TRUE(sent->get_if<resp::FileSealedToRelay>());
    w.alice.proc->signal(SIGKILL);
    ASSERT_TRUE(w.alice.proc->wait_exit(20s));
    // After a SIGKILL right after the answer, the count must already equal round + 1: the envelope
    // reached the relay before the answer was given.
    EXPECT_EQ(files_at_relay(), round + 1) << "round " << round;
    w.alice.restart();
  }
  const fs::path downloads = w.bob.world.root() / "Downloads" / "tosk";
  // Bob starts only after all rounds, so every file comes from the relay.
  w.start_bob();
  for (std::size_t round = 0; round < rounds; ++round) {
    EXPECT_TRUE(wait_for_size(downloads / ("r" + std::to_string(round) + ".bin"), 90000)) << round;
  }
}

TEST(RelayFile, OverTheCapAndNoTunnels) {
  AliceAndBob w;
  // 102401 bytes is one byte over the 102400-byte cap, so the send fails before anything is
  // sealed.
  auto big = send_file(w.alice, put(w.alice, "big.bin", content(102401, 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), "file_too_large");
  EXPECT_NE(big.error().message().find(
                "102401 bytes is over the 102400-byte relay cap — the relay carries small files whole, with no chunking. "
            "Larger files go peer-to-peer, which needs a live tunnel to the recipient."),
            std::string::npos)
      << big.error().message();
  auto cl = w.alice.client();
  auto diag = cl.request_deadline(c::NetDiag{}, 10s);
  ASSERT_FALSE(diag);
  // No tunnel exists in this setup, so the diagnostic is refused as p2p_unavailable.
  EXPECT_EQ(diag.error().code(), "p2p_unavailable");
}

}  // namespace
}  // namespace tosk_test::file_e2e
