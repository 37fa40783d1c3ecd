// The file transfer commands over the transfer table and the network
// diagnosis without tunnels: argument checks, records taken out and put
// back, what a cancel announces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "state_events.h"
#include "state_fixture.h"
#include "tosk_daemon/handlers/files.h"
#include "tosk_platform/sys.h"

namespace tosk_daemon::handlers {
namespace {

using state::testing::StateFixture;
using state::transfers::TransferEntry;
using state::transfers::TransferId;
using tosk_protocol::CmdResponse;
using tosk_protocol::wire::WireEvent;
namespace resp = tosk_protocol::resp;
namespace fs = std::filesystem;
using StatePtr = std::shared_ptr<state::DaemonState>;

// A 32-character lowercase hex transfer id. Tests build malformed variants from it by dropping its
// first character or appending one more.
constexpr std::string_view id_text = "00112233445566778899aabbccddeeff";

class FileHandlers : public StateFixture {
 protected:
  template <class C>
  dispatch::Outcome call(StatePtr s, C cmd) {
    std::optional<dispatch::Outcome> out;
    run([&](rt::Executor) -> rt::Task<void> { out.emplace(co_await handle(s, std::move(cmd))); });
    return out.value_or(std::unexpected(cmd::CmdErr("test", "did not finish")));
  }
  // Dereferences the parse without a check; TransferIds shows that `id_text` parses.
  static TransferId id() { return *files::parse_transfer_id(id_text); }
  // An offer of report.pdf (5000 bytes) from `from`, holding a default-constructed PeerKey.
  static TransferEntry pending(std::string from) {
    return TransferEntry{TransferEntry::Pending{std::move(from), "report.pdf", 5000, tosk_protocol::PeerKey{}}};
  }
  // Collapses an outcome to "ok" or its error code, so one EXPECT_EQ covers both success and each
  // refusal.
  static std::string code(const dispatch::Outcome& o) { return o ? std::string("ok") : o.error().code; }
};

TEST_F(FileHandlers, TransferIds) {
  // Uppercase hex is accepted as well as lowercase.
  EXPECT_TRUE(files::parse_transfer_id("00112233445566778899AABBCCDDEEFF").has_value());
  // The refused inputs are 31 characters, 33 characters, a non-hex 'g' at the front and the empty
  // string. Each must give bad_id, with the input echoed in the message.
  for (std::string bad : {std::string(id_text.substr(1)), std::string(id_text) + "0",
                          std::string("g0112233445566778899aabbccddeeff"), std::string()}) {
    auto got = files::parse_transfer_id(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().code, "bad_id");
    EXPECT_EQ(got.error().message, "transfer id must be 32 hex chars, got: " + bad);
  }
}

TEST_F(FileHandlers, AcceptAndRejectNeedAPendingOffer) {
  auto s = make_state();
  // The length check comes before any table lookup.
  auto short_id = call(s, c::FileAccept{std::string(id_text.substr(1)), std::nullopt});
  EXPECT_EQ(code(short_id), "bad_id");
  auto unknown = call(s, c::FileAccept{std::string(id_text), std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  EXPECT_EQ(unknown.error().message, fmt::format("no pending offer with id {}", id_text));
  EXPECT_EQ(code(call(s, c::FileReject{std::string(id_text)})), "not_found");

  // An active transfer keeps its record.
  (void)s->transfers.insert(id(), TransferEntry{TransferEntry::Sending{{}, "alice", "/x/f.bin", {}, 10, 4}});
  // Only a Pending record counts as an offer: a Sending record under the same id answers not_found
  // to both commands, and the assertions below show that it is neither removed nor changed.
  EXPECT_EQ(code(call(s, c::FileAccept{std::string(id_text), std::nullopt})), "not_found");
  EXPECT_EQ(code(call(s, c::FileReject{std::string(id_text)})), "not_found");
  ASSERT_TRUE(s->transfers.get(id()));
  EXPECT_EQ(s->transfers.get(id())->state_text(), "sending");
}

// Without tunnels nothing could carry the accept: the command says so, and
// the offer stays as it was.
TEST_F(FileHandlers, WithoutTunnelsAnAcceptSaysSoAndLeavesTheOffer) {
  auto s = make_state();
  (void)s->transfers.insert(id(), pending("alice"));
  // An absolute folder under the test home, so the argument passes and only the missing tunnels
  // remain to refuse the accept.
  auto got = call(s, c::FileAccept{std::string(id_text), (home.root() / "in").string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "p2p_unavailable");
  auto rec = s->transfers.get(id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state_text(), "pending");
}

TEST_F(FileHandlers, AcceptWantsAnAbsoluteFolderOrAHome) {
  auto s = make_state();
  (void)s->transfers.insert(id(), pending("alice"));
  // The state has no tunnels here either, yet the error is bad_arg, not p2p_unavailable: the path
  // is checked first.
  auto rel = call(s, c::FileAccept{std::string(id_text), std::string("in")});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().code, "bad_arg");
  EXPECT_EQ(rel.error().message, "path must be absolute: in");
  EXPECT_TRUE(s->transfers.get(id())) << "a refused argument leaves the offer";

  // A second state whose Env holds only TOSK_HOME. With no HOME and no folder given, the handler
  // has no download directory to fall back on.
  events = std::make_shared<rt::Broadcast<WireEvent>>(state::broadcast_capacity);
  auto homeless = state::DaemonState::create(
      io.get_executor(), {}, std::make_shared<const state::PeerIdentity>(tosk_platform::identity::ephemeral()), events,
      tosk_config::Env::fixed({{"TOSK_HOME", home.tosk_home().string()}}));
  (void)homeless->transfers.insert(id(), pending("alice"));
  auto none = call(homeless, c::FileAccept{std::string(id_text), std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_download_dir");
  EXPECT_EQ(none.error().message, "no download folder (HOME is not set)");
}

TEST_F(FileHandlers, RejectWithoutAKeySendsNothingAndSucceeds) {
  auto s = make_state();
  (void)s->transfers.insert(id(), pending("nobody"));
  // The offer comes from "nobody" with a default key. The reject still succeeds and drops the
  // record.
  auto got = call(s, c::FileReject{std::string(id_text)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_if<resp::FileRejectOk>()->transfer_id, id_text);
  EXPECT_FALSE(s->transfers.get(id()));
}

TEST_F(FileHandlers, CancelOfAnUnknownIdIsFineAndAnnounced) {
  auto s = make_state();
  std::optional<tosk_test::Published> seen;
  run([&](rt::Executor ex) -> rt::Task<void> {
    // The subscriber is built on the executor before the cancel runs, so the cancel's FileError
    // lands in it.
    seen.emplace(*s, ex);
    co_return;
  });
  // Cancelling an id that is absent from the table still succeeds.
  auto got = call(s, c::FileCancel{std::string(id_text)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_if<resp::FileCancelOk>()->transfer_id, id_text);
  const auto evs = seen->events();
  // Exactly one event: the FileError for this id.
  ASSERT_EQ(evs.size(), 1u);
  const auto* fe = evs[0].get_if<WireEvent::FileError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->transfer_id, id_text);
  EXPECT_EQ(fe->reason, "transfer cancelled");
}

TEST_F(FileHandlers, CancelRemovesAReceivingTransfersFiles) {
  auto s = make_state();
  // Real .part and .meta files that the Receiving entry below points at. A cancel must delete both
  // files as well as the record.
  const fs::path part = home.root() / "x.part";
  const fs::path meta = home.root() / "x.meta";
  std::ofstream(part) << "p";
  std::ofstream(meta) << "m";
  (void)s->transfers.insert(id(), TransferEntry{TransferEntry::Receiving{"alice", "f", part, meta, "/d/f", 9, {}, 1}});
  EXPECT_TRUE(call(s, c::FileCancel{std::string(id_text)}));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_FALSE(s->transfers.get(id()));
}

TEST_F(FileHandlers, SendRefusesBeforeSealing) {
  auto s = make_state();
  const fs::path big = home.root() / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Makes a sparse file of 10LL << 30 = 10,737,418,240 bytes without writing any data, so the
    // size check trips at no disk cost.
    ASSERT_EQ(::ftruncate(fd, 10LL << 30), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string code;
  };
  // A directory, an oversized file, a relative path and a missing absolute path, each with its own
  // code.
  const std::vector<Case> cases = {
      {home.root().string(), "not_a_file"},
      {big.string(), "file_too_large"},
      {"f.bin", "bad_arg"},
      {(home.root() / "missing").string(), "file_not_found"},
  };
  for (const auto& c : cases) {
    auto got = call(s, c::FileSend{"alice", c.path});
    EXPECT_EQ(code(got), c.code) << c.path;
  }
  EXPECT_EQ(call(s, c::FileSend{"alice", "rel/f.bin"}).error().message, "path must be absolute: rel/f.bin");
  // None of the refused sends left a record behind.
  EXPECT_EQ(s->transfers.size(), 0u);
}

TEST_F(FileHandlers, NetDiagWithoutTunnels) {
  auto s = make_state();
  auto got = call(s, c::NetDiag{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "p2p_unavailable");
  EXPECT_EQ(got.error().message, "p2p transport is not running (UDP bind failed at startup)");
}

TEST_F(FileHandlers, ListShowsEveryKind) {
  auto s = make_state();
  (void)s->transfers.insert(id(), TransferEntry{TransferEntry::Sending{{}, "bob", "/x/r\xffq", {}, 10, 4}});
  auto got = call(s, c::FileList{});
  ASSERT_TRUE(got);
  const auto& rows = got->get_if<resp::FileList>()->transfers;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transfer_id, id_text);
  EXPECT_EQ(rows[0].direction, tosk_protocol::wire::payloads::TransferDirection::Sending);
  EXPECT_EQ(rows[0].name, "file") << "not UTF-8";
  // done_bytes is the entry's last field (4 of 10).
  EXPECT_EQ(rows[0].done_bytes, 4u);
  EXPECT_EQ(rows[0].state, "sending");
}

}  // namespace
}  // namespace tosk_daemon::handlers
