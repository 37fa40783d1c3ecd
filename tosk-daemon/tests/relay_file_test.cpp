// Relay-carried files: what `open_file` accepts and refuses, in the order
// its checks run, and what the sender side reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "sealed_files.h"
#include "state_fixture.h"
#include "tosk_daemon/relay/relay_file.h"

namespace tosk_daemon::relay_file {
namespace {

using state::testing::StateFixture;
using tosk_protocol::Bytes;
using tosk_protocol::SealedChannel;
using tosk_protocol::SealedFileBody;

// Each test gets a state whose nick is bob; the `alice` sender builds the envelopes those tests
// open, sealed against the state passed to it.
class RelayFileOpen : public StateFixture {
 protected:
  // The state comes from the fixture's make_state, with a config that names bob, so `*s.nick()` in
  // open_as_bob is "bob".
  std::shared_ptr<state::DaemonState> bob() {
    tosk_config::Config cfg;
    cfg.nick = "bob";
    return make_state(std::move(cfg));
  }
  // `open_file` as bob's daemon calls it.
  static std::expected<ReceivedFile, FileRecvError> open_as_bob(state::DaemonState& s, std::string_view from,
                                                         const tosk_protocol::SealedDm& envelope) {
    // bob's peer secret is rebuilt as an X25519 secret on every call; open_file gets it together
    // with the state's prekeys, a Recipient of bob's nick and peer key, and the sender the relay
    // named in `from`.
    const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(s.our_peer_secret());
    return open_file(own, *s.prekeys, relay_seal::Recipient{*s.nick(), s.our_peer_key()}, from, envelope);
  }
  tosk_test::FileSender alice;
};

// Each case is one envelope from alice. Where a body breaks several checks at once, the expected
// error shows which check runs first.
TEST_F(RelayFileOpen, ChecksRunInOrder) {
  auto s = bob();
  auto of = [](std::string name, std::size_t n) { return SealedFileBody::of(std::move(name), tosk_test::bytes_of(n)); };
  struct Case {
    std::string what;
    SealedFileBody body;
    std::optional<FileRecvError> want;
    std::string name = "f.bin";
  };
  // Built by `of`, so its size field and hash match the data; only the cap can refuse it.
  auto over = of("f.bin", sealed_file_max + 1);
  auto longer = of("f.bin", 10);
  // The size field says 11 while 10 bytes are carried: SizeMismatch.
  longer.size += 1;
  auto changed = of("f.bin", 10);
  // Flips the low bit of byte 3 and leaves the size alone, so only the hash `of` recorded
  // disagrees: HashMismatch.
  changed.data[3] ^= 1;
  auto over_and_wrong = of("f.bin", sealed_file_max + 1);
  // Over the cap and with a wrong size field (3); TooLarge is expected, so the cap is checked
  // before the size.
  over_and_wrong.size = 3;
  auto nul = of("f.bin", 10);
  // The length constructor keeps the embedded NUL; a plain literal would end at it.
  nul.name = std::string("a\0b", 3);
  // A name with folders is accepted as its last part, so "../../a/b.txt" opens as "b.txt". A name
  // of ".." alone is refused as UnsafeName.
  const std::vector<Case> cases = {
      {"at the cap", of("f.bin", sealed_file_max), std::nullopt},
      {"one past the cap, size and hash right", over, FileRecvError::TooLarge},
      {"too large wins over a wrong size", over_and_wrong, FileRecvError::TooLarge},
      {"size one more", longer, FileRecvError::SizeMismatch},
      {"one byte changed", changed, FileRecvError::HashMismatch},
      {"folders stripped", of("../../a/b.txt", 5), std::nullopt, "b.txt"},
      {"parent only", of("..", 5), FileRecvError::UnsafeName},
      {"NUL in the name", nul, FileRecvError::UnsafeName},
  };
  // Each case is sealed anew. On success the opened name is compared with `name` (default "f.bin")
  // and the bytes with the body's data.
  for (const auto& c : cases) {
    auto got = open_as_bob(*s, "alice", alice.file(*s, c.body));
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << to_text(got.error());
      EXPECT_EQ(got->name, c.name) << c.what;
      EXPECT_EQ(got->bytes, c.body.data) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.want) << c.what;
    }
  }
}

TEST_F(RelayFileOpen, WrongChannelsAndBodies) {
  auto s = bob();
  auto body = SealedFileBody::of("f.bin", tosk_test::bytes_of(4));
  // Bytes sealed on the Dm channel do not open as a file at all: Undecryptable.
  EXPECT_EQ(open_as_bob(*s, "alice", alice.seal(*s, Bytes{0x68, 0x69}, SealedChannel::Dm))
                .error(),
            FileRecvError::Undecryptable);
  // alice seals two bytes; opening them as bob gives Malformed.
  EXPECT_EQ(open_as_bob(*s, "alice", alice.seal(*s, Bytes{0xff, 0xff})).error(), FileRecvError::Malformed);
  // alice sealed the envelope but the relay names mallory as sender: Undecryptable. So the sender
  // the relay gives takes part in opening.
  EXPECT_EQ(open_as_bob(*s, "mallory", alice.file(*s, body)).error(), FileRecvError::Undecryptable)
      << "the relay's sender must match the sealed one";

  // The other way round: the direct-message opener refuses a file envelope.
  const auto own = tosk_protocol::crypto::X25519Secret::from_bytes(s->our_peer_secret());
  // open_checked asked for the Dm channel while holding a file envelope; the error's `check` names
  // the channel.
  const relay_seal::Recipient me{"bob", s->our_peer_key()};
  auto refused = relay_seal::open_checked(own, *s->prekeys, me, "alice", SealedChannel::Dm, alice.file(*s, body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().check, "arrived on the wrong channel");
}

TEST_F(RelayFileOpen, TooLargeMessageNamesTheCountAndTheCap) {
  // 102401 is one byte past the 102400-byte cap the message quotes.
  EXPECT_EQ(too_large(102401).code, "file_too_large");
  EXPECT_EQ(too_large(102401).message,
            "102401 bytes is over the 102400-byte relay cap — the relay carries small files whole, with no chunking. "
            "Larger files go peer-to-peer, which needs a live tunnel to the recipient.");
}

TEST_F(RelayFileOpen, NoDownloadFolderWithoutHome) {
  // No folder when HOME is unset or empty; otherwise HOME plus "Downloads/tosk".
  EXPECT_FALSE(default_dest_dir(tosk_config::Env::fixed({})));
  EXPECT_FALSE(default_dest_dir(tosk_config::Env::fixed({{"HOME", ""}})));
  EXPECT_EQ(default_dest_dir(tosk_config::Env::fixed({{"HOME", "/h"}})), std::filesystem::path("/h/Downloads/tosk"));
}

TEST_F(RelayFileOpen, BodyForChecksMetadataBeforeReading) {
  const auto dir = home.root();
  {
    // The temporary ofstream is destroyed at the end of the statement, so the 3 bytes are written
    // before body_for looks at the file.
    std::ofstream(dir / "ok.bin", std::ios::binary).write("abc", 3);
  }
  auto ok = body_for(dir / "ok.bin");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "ok.bin");
  EXPECT_EQ(ok->size, 3u);
  EXPECT_TRUE(ok->check().has_value());

  // A sparse file far over the cap is refused from its size alone.
  const auto big = dir / "big.bin";
  {
    // 10LL << 30 = 10737418240 bytes, the count the refusal message must quote.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10LL << 30), 0);
    ::close(fd);
  }
  auto huge = body_for(big);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, "file_too_large");
  EXPECT_NE(huge.error().message.find("10737418240 bytes"), std::string::npos);

  // An unreadable file of a small size is a read error.
  const auto locked = dir / "locked.bin";
  std::ofstream(locked).put('x');
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // With perms none the file can still be readable, for example to a privileged user. The
  // read-error check runs only when access really denies reading.
  if (::access(locked.c_str(), R_OK) != 0) {
    EXPECT_EQ(body_for(locked).error().code, "read_error");
  }

  // A directory gives not_a_file; a path that does not exist gives file_not_found.
  EXPECT_EQ(body_for(dir).error().code, "not_a_file");
  EXPECT_EQ(body_for(dir / "missing").error().code, "file_not_found");
}

}  // namespace
}  // namespace tosk_daemon::relay_file
