// Sealed files from the relay through the applier: written under a free
// name in the download folder, acknowledged only when the blob is done
// with, held when it does not open or cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "relay_capture.h"
#include "sealed_files.h"
#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/react/apply.h"
#include "tosk_protocol/compress.h"

namespace tosk_daemon::react {
namespace {

using state::testing::StateFixture;
using tosk_protocol::SealedFileBody;
using tosk_protocol::signaling::ClientMsg;
using tosk_protocol::wire::WireEvent;
namespace client = tosk_protocol::signaling::client;
namespace fs = std::filesystem;
using StatePtr = std::shared_ptr<state::DaemonState>;

// Reads the whole file in binary mode, so the bytes compare exactly with the data that was sealed.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own fixture home, and all states made in one test share it, so files written
// by one delivery are still there for the next.
class SealedFileIn : public StateFixture {
 protected:
  // A fresh daemon state named "bob". It is the recipient that alice's envelopes are sealed to,
  // and each call gives a separate inbox and a separate record of what has been seen.
  StatePtr bob() {
    tosk_config::Config cfg;
    cfg.nick = "bob";
    return make_state(std::move(cfg));
  }
  // The folder where received files are expected under the fixture home. Several checks depend on
  // it not existing when nothing was written.
  fs::path downloads() const { return home.root() / "Downloads" / "tosk"; }

  // Applies one blob; the events published and the blob ids acknowledged.
  struct Outcome {
    std::vector<WireEvent> events;
    std::vector<std::int64_t> acks;
  };
  // Feeds one RecvSealedFile effect from "alice" through apply. It then drains the frames queued
  // for the relay and decodes each one, recording the id of every FileBlobAck. Any envelope that
  // carries an op is acknowledged at once, as the relay would, so a repeat delivery does not find
  // it still pending.
  Outcome deliver(StatePtr s, tosk_protocol::SealedDm env, std::int64_t blob_id) {
    Outcome out;
    std::optional<tosk_test::Published> seen;
    run([&](rt::Executor ex) -> rt::Task<void> {
      // Set up inside the run and before apply, then read after run returns, so it covers what
      // this delivery publishes.
      seen.emplace(*s, ex);
      effect::Effects fx;
      fx.push_back(effect::Effect(effect::fx::RecvSealedFile{"alice", std::move(env), blob_id}));
      co_await apply(s, std::move(fx));
      for (const auto& f : co_await tosk_test::drain_written(s)) {
        auto payload = tosk_protocol::compress::unframe(f);
        auto e = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*payload);
        if (auto* a = e->msg.get_if<client::FileBlobAck>()) out.acks.push_back(a->id);
        // Confirms the op as the relay's answer would; the acks list above is filled regardless of
        // this step.
        if (e->op) co_await s->ack_op(*e->op);
      }
    });
    out.events = seen->events();
    return out;
  }
  // Collects the FileError reasons in the order they were published. It also checks that every
  // transfer id starts with "relay-"; rfind with position 0 is a prefix test.
  static std::vector<std::string> errors(const Outcome& o) {
    std::vector<std::string> out;
    for (const auto& e : o.events) {
      if (auto* fe = e.get_if<WireEvent::FileError>()) {
        EXPECT_EQ(fe->transfer_id.rfind("relay-", 0), 0u);
        out.push_back(fe->reason);
      }
    }
    return out;
  }
  // The other user, with its own ephemeral identity, who seals envelopes to whichever state it is
  // handed.
  tosk_test::FileSender alice;
};

// Three ways an envelope can fail. Only the one that does not decrypt is held, meaning no ack, so
// the relay keeps the blob. The bodies that fail verification are acknowledged and dropped, and
// every case files exactly one error.
TEST_F(SealedFileIn, Outcomes) {
  struct Case {
    std::string what;
    std::function<tosk_protocol::SealedDm(StatePtr)> envelope;
    std::string error;  // the FileError reason; empty: none
    std::string log;
    bool acknowledged;
  };
  // Nine bytes of data under the given name.
  auto body = [](std::string name) { return SealedFileBody::of(std::move(name), tosk_test::bytes_of(9)); };
  const std::vector<Case> cases = {
      {"undecryptable",
       [&](StatePtr s) {
         auto env = alice.file(*s, body("u.bin"));
         // One flipped ciphertext bit is enough to stop the envelope from opening.
         env.ciphertext[4] ^= 1;
         return env;
       },
       "a file from alice is held undecryptable — it was sealed to a key this device no longer has",
       "HELD, NOT DELETED: a sealed file could not be decrypted", false},
      {"hash mismatch",
       [&](StatePtr s) {
         auto b = body("h.bin");
         // The data is spoiled after the body was made, so it no longer matches and the reason
         // reads HashMismatch.
         b.data[0] ^= 1;
         return alice.file(*s, b);
       },
       "a file from alice could not be verified (HashMismatch)", "sealed file rejected", true},
      {"unsafe name", [&](StatePtr s) { return alice.file(*s, body("..")); },
       "a file from alice could not be verified (UnsafeName)", "sealed file rejected", true},
  };
  // Each case gets a fresh state and its own log capture, so the counts below belong to that case
  // alone.
  for (const auto& c : cases) {
    auto s = bob();
    tosk_config::testing::LogCapture logs;
    // Blob id 41 for every case; an acknowledged case expects exactly {41}.
    const auto got = deliver(s, c.envelope(s), 41);
    EXPECT_EQ(errors(got), std::vector<std::string>{c.error}) << c.what;
    EXPECT_EQ(logs.count(c.log), 1u) << c.what;
    EXPECT_EQ(got.acks, c.acknowledged ? std::vector<std::int64_t>{41} : std::vector<std::int64_t>{}) << c.what;
    // No failure case creates the download folder.
    EXPECT_FALSE(fs::exists(downloads())) << c.what << ": nothing written, no folder made";
    // Kept in alice's conversation (one inbox for every case here), once
    // however often the relay offers it.
    (void)deliver(s, c.envelope(s), 41);
    // read_after(0, 100) reads the inbox from its start, up to 100 records.
    std::vector<std::string> filed;
    for (const auto& r : s->inbox()->read_after(0, 100)) {
      EXPECT_EQ(r.convo, tosk_protocol::Convo(tosk_protocol::convo::Dm{"alice"})) << c.what;
      if (const auto* e = r.event.get_if<WireEvent::FileError>()) filed.push_back(e->reason);
    }
    // Two deliveries of the same envelope, but the reason must be filed exactly once.
    EXPECT_EQ(std::count(filed.begin(), filed.end(), c.error), 1) << c.what;
  }
}

// A good file is written, announced once and acknowledged. The same envelope and id delivered
// again is acknowledged only: no second announcement and no second copy.
TEST_F(SealedFileIn, WrittenPrivateThenAcknowledgedAndAReplayOnlyAcknowledged) {
  auto s = bob();
  const auto b = SealedFileBody::of("f.bin", tosk_test::bytes_of(1000));
  const auto env = alice.file(*s, b);
  const auto got = deliver(s, env, 5);
  // The ack comes only after the file is written.
  ASSERT_EQ(got.acks, std::vector<std::int64_t>{5});
  // Any second FileDone in the events fails the check below.
  const WireEvent::FileDone* done = nullptr;
  for (const auto& e : got.events) {
    if (const auto* d = e.get_if<WireEvent::FileDone>()) {
      EXPECT_EQ(done, nullptr) << "announced once";
      done = d;
    }
  }
  ASSERT_NE(done, nullptr);
  // The transfer id is "relay-" followed by the blob id: blob 5 gives "relay-5".
  EXPECT_EQ(done->transfer_id, "relay-5");
  EXPECT_EQ(done->name, "f.bin");
  EXPECT_EQ(done->dest, (downloads() / "f.bin").string());
  EXPECT_EQ(slurp(downloads() / "f.bin"), std::string(b.data.begin(), b.data.end()));
  // The file is readable by the owner only, and both folders it made are 0700.
  EXPECT_EQ(tosk_config::testing::mode_of(downloads() / "f.bin"), 0600u);
  EXPECT_EQ(tosk_config::testing::mode_of(downloads()), 0700u);
  EXPECT_EQ(tosk_config::testing::mode_of(home.root() / "Downloads"), 0700u);

  // Captures logs from here on, so the count covers the replay only.
  tosk_config::testing::LogCapture logs;
  const auto again = deliver(s, env, 5);
  EXPECT_EQ(again.acks, std::vector<std::int64_t>{5});
  EXPECT_TRUE(errors(again).empty());
  for (const auto& e : again.events) EXPECT_FALSE(e.is<WireEvent::FileDone>());
  EXPECT_EQ(logs.count("dropping a replayed sealed file"), 1u);
  // A second write would have gone under the next free name, so its absence shows nothing was
  // written.
  EXPECT_FALSE(fs::exists(downloads() / "f (1).bin")) << "written once";
}

// A file sealed to a one-time key: the key goes once the file is written,
// before the relay answers. Its blob offered again while the key is still
// held (a stop came between) is answered unopened and retires the key, and
// another file sealed to it does not open.
TEST_F(SealedFileIn, TheOneTimeKeyOfAWrittenFileOpensNothingElse) {
  // stopped_before_retiring: the envelope is already noted as seen while its one-time key is still
  // held.
  struct Case {
    const char* name;
    bool stopped_before_retiring;
  };
  // Both cases run in one fixture, so they share the home folder.
  for (const Case c : {Case{"written", false}, Case{"offered again after a stop", true}}) {
    SCOPED_TRACE(c.name);
    auto s = bob();
    // Mints a bundle from bob's own prekey vault; its first one-time key is the key under test.
    const auto bundle = *s->prekeys->mint_bundle(s->our_peer_key(), s->room_signing_key());
    const auto k = bundle.one_time.front();
    // A grant as the relay would hand it out, carrying that one-time key.
    const tosk_protocol::PrekeyGrant g{bundle.device_key, bundle.signed_prekey, bundle.signed_prekey_sig,
                                       bundle.sign_key, k};
    const auto env = alice.file_to(*s, SealedFileBody::of("k.bin", tosk_test::bytes_of(9)), g);
    if (c.stopped_before_retiring) {
      // Written and noted before the stop; the key still on disk.
      ASSERT_TRUE(s->note_sealed_nonce(env.sender_key.bytes, env.nonce));
    }
    // Stays empty until apply and the drain have both finished, so the comparison below also shows
    // the run got that far.
    std::optional<std::vector<std::int64_t>> acked;
    // Nothing plays the relay here, so the ack op is never confirmed.
    run([&](rt::Executor) -> rt::Task<void> {
      effect::Effects fx;
      fx.push_back(effect::Effect(effect::fx::RecvSealedFile{"alice", env, 6}));
      co_await apply(s, std::move(fx));
      acked.emplace();
      for (const auto& f : co_await tosk_test::drain_written(s)) {
        auto e = tosk_protocol::decode<tosk_protocol::signaling::ClientEnvelope>(*tosk_protocol::compress::unframe(f));
        if (auto* a = e->msg.get_if<client::FileBlobAck>()) acked->push_back(a->id);
      }
    });
    EXPECT_EQ(acked, std::vector<std::int64_t>{6}) << "the relay has not answered";
    EXPECT_FALSE(s->prekeys->holds_one_time(k));
    // The pool is read back from the tosk home to check the disk, not only memory.
    auto pool = prekeys::read_one_time_pool(home.tosk_home());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->find(k), nullptr) << "off the disk";

    // A new file sealed to the same grant under blob 7 must not open and is not acknowledged.
    const auto second = deliver(s, alice.file_to(*s, SealedFileBody::of("again.bin", tosk_test::bytes_of(9, 2)), g), 7);
    EXPECT_TRUE(second.acks.empty()) << "held undecryptable";
    EXPECT_FALSE(fs::exists(downloads() / "again.bin"));
    // Clears what this case wrote, because the next case uses the same home.
    fs::remove_all(downloads());
  }
}

TEST_F(SealedFileIn, NameOverTheFileSystemLimitIsShortenedAndAcknowledged) {
  // 300 bytes is more than a file system takes: the write would fail every
  // time and the relay would offer the blob again at every sign-in.
  auto s = bob();
  // A name of 304 bytes.
  const std::string long_name = std::string(300, 'q') + ".txt";
  // It is kept as 196 'q' plus ".txt", which is 200 bytes.
  const std::string kept = std::string(196, 'q') + ".txt";
  // Blob ids 11 and 12 carry 18 and 19 bytes, so the second is a different envelope and not a
  // replay.
  for (std::int64_t id : {11, 12}) {
    const auto got = deliver(s, alice.file(*s, SealedFileBody::of(long_name, tosk_test::bytes_of(static_cast<std::size_t>(7 + id)))), id);
    EXPECT_EQ(got.acks, std::vector<std::int64_t>{id});
    // gtest evaluates the streamed message only on failure, so front() is reached only when the
    // list is not empty.
    EXPECT_TRUE(errors(got).empty()) << errors(got).front();
  }
  EXPECT_TRUE(fs::exists(downloads() / kept));
  // The second keeps its extension behind the number that frees its name.
  EXPECT_TRUE(fs::exists(downloads() / (std::string(196, 'q') + " (1).txt")));
}

TEST_F(SealedFileIn, AFolderItCannotWriteKeepsTheBlobAtTheRelay) {
  auto s = bob();
  // Root writes into a read-only folder: a file where the folder belongs
  // blocks it as well.
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(downloads().parent_path());
    std::ofstream(downloads()) << "in the way";
  } else {
    fs::create_directories(downloads());
    // Read and search only; creating a file inside is refused.
    fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  tosk_config::testing::LogCapture logs;
  const auto env = alice.file(*s, SealedFileBody::of("f.bin", tosk_test::bytes_of(3)));
  const auto got = deliver(s, env, 8);
  // Undone before any ASSERT can return early, and so the retry below can write.
  if (root) {
    fs::remove(downloads());
  } else {
    fs::permissions(downloads(), fs::perms::owner_all);
  }
  // No ack, so the relay still holds the blob.
  EXPECT_TRUE(got.acks.empty());
  ASSERT_EQ(errors(got).size(), 1u);
  // A prefix test: the reason starts with the name and carries the system's error after it.
  EXPECT_EQ(errors(got)[0].rfind("could not write f.bin: ", 0), 0u) << errors(got)[0];
  EXPECT_EQ(logs.count("could not write a received file"), 1u);
  // Not remembered as seen: the relay's next offer is written.
  const auto retry = deliver(s, env, 8);
  // Same envelope and same id: this time it is written and acknowledged.
  EXPECT_EQ(retry.acks, std::vector<std::int64_t>{8});
  EXPECT_TRUE(fs::exists(downloads() / "f.bin"));
}

// Builds the state by hand with an environment that has TOSK_HOME and no HOME, so there is no
// folder to download into.
TEST_F(SealedFileIn, NoHomeNoFolder) {
  // A fresh event broadcast of the usual capacity is made before the state is created.
  events = std::make_shared<rt::Broadcast<WireEvent>>(state::broadcast_capacity);
  tosk_config::Config cfg;
  cfg.nick = "bob";
  auto id = std::make_shared<const state::PeerIdentity>(tosk_platform::identity::ephemeral());
  auto s = state::DaemonState::create(io.get_executor(), std::move(cfg), std::move(id), events,
                                      tosk_config::Env::fixed({{"TOSK_HOME", home.tosk_home().string()}}));
  const auto got = deliver(s, alice.file(*s, SealedFileBody::of("f.bin", tosk_test::bytes_of(3))), 2);
  // The write fails before any folder is made, and the reason names the missing HOME.
  EXPECT_EQ(errors(got), std::vector<std::string>{"could not write f.bin: no download folder (HOME is not set)"});
  EXPECT_TRUE(got.acks.empty());
}

// "f.bin" already exists and "f (1).bin" is a link to a file outside the folder. The write must
// skip both and land at "f (2).bin".
TEST_F(SealedFileIn, NeverReplacesNorFollowsALink) {
  auto s = bob();
  fs::create_directories(downloads());
  std::ofstream(downloads() / "f.bin") << "first";
  const auto elsewhere = home.root() / "target.txt";
  std::ofstream(elsewhere) << "keep me";
  fs::create_symlink(elsewhere, downloads() / "f (1).bin");
  const auto got = deliver(s, alice.file(*s, SealedFileBody::of("f.bin", tosk_test::bytes_of(3))), 9);
  // Acknowledged, since the file was written, just under a name nobody else was using.
  EXPECT_EQ(got.acks, std::vector<std::int64_t>{9});
  EXPECT_EQ(slurp(downloads() / "f.bin"), "first");
  EXPECT_EQ(slurp(elsewhere), "keep me");
  EXPECT_TRUE(fs::is_symlink(downloads() / "f (1).bin"));
  // The three bytes sent.
  EXPECT_EQ(fs::file_size(downloads() / "f (2).bin"), 3u);
}

}  // namespace
}  // namespace tosk_daemon::react
