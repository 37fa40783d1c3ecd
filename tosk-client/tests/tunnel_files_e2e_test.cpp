// Files between two `tosk run` daemons in the NAT rig when one side goes
// away: a stop closes its tunnels, so the other learns at once and a small
// file goes through the relay; a file offered into a tunnel that died goes
// through the relay or fails where `tosk recv` and the inbox show it; a
// file that came over the tunnel is listed so; an accept after the sender
// restarted is answered by the sender within seconds. Sends only inside the
// rig.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "rig_pair.h"
#include "tosk_config/testing/small_tmpfs.h"

namespace tosk_test::tunnel_files {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace fs = std::filesystem;

fs::path put(Daemon& d, const std::string& name, std::size_t size) {
  const fs::path path = d.world.home() / name;
  std::string body(size, '\0');
  std::mt19937_64 gen(size);
  for (auto& ch : body) ch = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << body;
  return path;
}

tosk_protocol::Result<tosk_protocol::CmdResponse> send_file(Daemon& from, const fs::path& path) {
  auto cl = from.client();
  return cl.request_deadline(c::FileSend{"bob", path.string()}, 60s);
}

// Waits until bob's download folder holds `name` with `size` bytes. Both
// daemons' standard error is read all along: a debug log fills its pipe.
bool bob_has(RigPair& w, const std::string& name, std::uintmax_t size) {
  const fs::path p = w.bob.world.root() / "Downloads" / "tosk" / name;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::file_size(p, ec) == size && !ec) return true;
    w.alice.proc->drain();
    w.bob.proc->drain();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void tunnel_up(RigPair& w) {
  EventTap bob_sees(w.bob);
  ASSERT_TRUE(waits_for_tunnel(w.alice.dm("bob", "tunnel first")));
  ASSERT_TRUE(bob_sees.dm("tunnel first")) << w.alice.proc->err() << w.bob.proc->err();
}

std::vector<tosk_protocol::wire::payloads::TransferSummary> transfers(Daemon& d) {
  auto cl = d.client();
  auto r = cl.request_deadline(c::FileList{}, 10s);
  const auto* list = r ? r->get_if<resp::FileList>() : nullptr;
  return list ? list->transfers : std::vector<tosk_protocol::wire::payloads::TransferSummary>{};
}

// Bob runs `tosk shutdown`: his tunnel to alice is closed as he goes, so she
// learns at once (not after the tunnel's 45 s of silence), and the file she
// sends next is sealed and left at the relay, which he gets when he is back.
TEST(RigFiles, AfterAPeerStoppedASmallFileGoesThroughTheRelay) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  tunnel_up(w);
  EventTap alice_sees(w.alice);
  {
    auto bob = w.bob.client();
    ASSERT_TRUE(bob.request_deadline(c::Shutdown{}, 10s));
  }
  ASSERT_TRUE(w.bob.proc->wait_exit(20s));
  EXPECT_TRUE(alice_sees.notice("direct tunnel to bob closed", 10s)) << w.alice.proc->err();

  auto sent = send_file(w.alice, put(w.alice, "small.bin", 50000));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->get_if<resp::FileSealedToRelay>()) << "not offered into a tunnel that is gone";
  w.bob.restart();
  EXPECT_TRUE(bob_has(w, "small.bin", 50000)) << w.bob.proc->err();
}

// Bob is killed: no close reaches alice, and her offers go into a tunnel
// that still looks live. Once it is found dead, the small file goes through
// the relay (she is told), and the one over the relay's cap fails where
// `tosk recv` and her conversation with bob show it.
TEST(RigFiles, FilesOfferedIntoADeadTunnelGoThroughTheRelayOrFailVisibly) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  tunnel_up(w);
  w.bob.proc->signal(SIGKILL);
  ASSERT_TRUE(w.bob.proc->wait_exit(20s));
  EventTap alice_sees(w.alice);

  auto small = send_file(w.alice, put(w.alice, "small.bin", 50000));
  auto big = send_file(w.alice, put(w.alice, "big.bin", 200000));
  ASSERT_TRUE(small && small->get_if<resp::FileSendQueued>()) << "offered over the tunnel that looks live";
  ASSERT_TRUE(big && big->get_if<resp::FileSendQueued>());
  const std::string big_id = big->get_if<resp::FileSendQueued>()->transfer_id;
  EXPECT_TRUE(alice_sees.notice("it was sealed and left at the relay instead", 60s)) << w.alice.proc->err();

  const auto rows = transfers(w.alice);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transfer_id, big_id);
  EXPECT_EQ(rows[0].state, "failed");
  {
    auto cl = w.alice.client();
    c::InboxList list;
    list.convo = "@bob";
    auto r = cl.request_deadline(list, 10s);
    ASSERT_TRUE(r && r->get_if<resp::InboxList>());
    std::size_t says_why = 0;
    for (const auto& m : r->get_if<resp::InboxList>()->messages) {
      says_why += m.text.find("file " + big_id + ": ") == 0 && m.text.find("over the 102400-byte relay cap") !=
                                                                   std::string::npos;
    }
    EXPECT_EQ(says_why, 1u);
  }
  w.bob.restart();
  EXPECT_TRUE(bob_has(w, "small.bin", 50000)) << w.bob.proc->err();
}

// A file that came over the tunnel is listed by `tosk recv` as such, never
// as received over the relay, and still is once bob's daemon restarted.
TEST(RigFiles, TheReceivedListSaysAFileCameOverTheTunnel) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  tunnel_up(w);
  EventTap bob_sees(w.bob);
  auto offered = send_file(w.alice, put(w.alice, "over.bin", 200000));
  ASSERT_TRUE(offered && offered->get_if<resp::FileSendQueued>()) << w.alice.proc->err();
  const std::string id = offered->get_if<resp::FileSendQueued>()->transfer_id;
  ASSERT_TRUE(bob_sees.until([&](const WireEvent& e) { return e.get_if<WireEvent::FileOffer>() != nullptr; }, 40s));
  {
    auto bob = w.bob.client();
    auto accepted = bob.request_deadline(c::FileAccept{id, std::nullopt}, 60s);
    ASSERT_TRUE(accepted && accepted->get_if<resp::FileAcceptOk>()) << w.bob.proc->err();
  }
  ASSERT_TRUE(bob_has(w, "over.bin", 200000)) << w.bob.proc->err();
  ASSERT_TRUE(bob_sees.until([&](const WireEvent& e) { return e.get_if<WireEvent::FileDone>() != nullptr; }, 40s));
  const std::string listed = "  over.bin  (200000 bytes)\n";
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    if (restarted) w.bob.restart();
    const auto r = run_tosk(w.bob.env, {"recv"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto heading = r.out.find("\nreceived over a direct tunnel, in ");
    EXPECT_NE(heading, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":\n" + listed, heading), r.out.find(":\n", heading)) << r.out;
    EXPECT_EQ(r.out.find("received over the relay"), std::string::npos) << r.out;
  }
}

// A 12 MiB transfer stops half way on bob's full disk; alice is killed, so
// bob's tunnel to her only looks live. Bob makes room and accepts again
// while she is away, and she starts again, no longer having the file: the
// accept reaches her new daemon over a fresh tunnel within seconds of her
// return, and her refusal ends the transfer, which the command says instead
// of "accepted".
TEST(RigFiles, AnAcceptAfterTheSenderRestartedIsAnsweredByTheSender) {
  NatRig rig("cone");
  TOSK_REQUIRE_RIG(rig);
  RigPair w(rig);
  // Bob's partial downloads live on a small disk with some ballast on it.
  tosk_config::testing::SmallTmpfs disk(w.bob.world.root() / "small-disk", 8u << 20);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  const fs::path cache = w.bob.world.home() / "cache";
  fs::remove_all(cache);
  fs::create_directory_symlink(disk.root(), cache);
  const fs::path ballast = disk.root() / "ballast";
  std::ofstream(ballast, std::ios::binary) << std::string(2u << 20, 'b');
  tunnel_up(w);

  EventTap bob_sees(w.bob);
  auto offered = send_file(w.alice, put(w.alice, "big.bin", 12u << 20));
  ASSERT_TRUE(offered && offered->get_if<resp::FileSendQueued>()) << w.alice.proc->err();
  const std::string id = offered->get_if<resp::FileSendQueued>()->transfer_id;
  ASSERT_TRUE(bob_sees.until([&](const WireEvent& e) { return e.get_if<WireEvent::FileOffer>() != nullptr; }, 40s));
  {
    auto bob = w.bob.client();
    auto accepted = bob.request_deadline(c::FileAccept{id, std::nullopt}, 60s);
    ASSERT_TRUE(accepted && accepted->get_if<resp::FileAcceptOk>()) << w.bob.proc->err();
  }
  const auto full = [&](const WireEvent& e) {
    const auto* x = e.get_if<WireEvent::FileError>();
    return x != nullptr && x->transfer_id == id && x->reason.find("cannot write") != std::string::npos;
  };
  std::optional<WireEvent> stopped;
  for (auto until = std::chrono::steady_clock::now() + 300s; !stopped && std::chrono::steady_clock::now() < until;) {
    stopped = bob_sees.until(full, 1s);
    w.alice.proc->drain();
    w.bob.proc->drain();
  }
  ASSERT_TRUE(stopped) << "the disk never filled";

  w.alice.proc->signal(SIGKILL);
  ASSERT_TRUE(w.alice.proc->wait_exit(20s));
  fs::remove(ballast);
  // Bob accepts while alice is away; she is back a few seconds later.
  auto accepting = std::async(std::launch::async, [&] {
    auto bob = w.bob.client();
    return bob.request_deadline(c::FileAccept{id, std::nullopt}, 90s);
  });
  for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
    w.bob.proc->drain();
    std::this_thread::sleep_for(100ms);
  }
  w.alice.restart();
  const auto back = std::chrono::steady_clock::now();
  while (accepting.wait_for(100ms) != std::future_status::ready) {
    w.alice.proc->drain();
    w.bob.proc->drain();
  }
  auto again = accepting.get();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::cerr << "the accept answered " << took << " s after alice was back\n";
  // Her answer is seconds away once she is back, not at the attempt's
  // give-up (it used to come 28 s after the accept, at its limit).
  EXPECT_LT(took, 10.0) << w.bob.proc->err();
  ASSERT_FALSE(again) << "answered as accepted, though alice no longer has the file";
  EXPECT_EQ(again.error().code(), "transfer_ended") << again.error().message();
  EXPECT_NE(again.error().message().find("transfer cancelled"), std::string::npos) << again.error().message();
  EXPECT_TRUE(transfers(w.bob).empty()) << "the refusal ends the record";
}

}  // namespace
}  // namespace tosk_test::tunnel_files
