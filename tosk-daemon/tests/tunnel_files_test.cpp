// Files over a tunnel. The "tunnel" is an attempt that never comes up:
// what the sender hands to it waits in the attempt's queue, in order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tosk_config/testing/small_tmpfs.h"
#include "tosk_config/testing/temp_home.h"
#include "state_events.h"
#include "tosk_daemon/handlers/accept_answer.h"
#include "tosk_daemon/handlers/files.h"
#include "tosk_daemon/tunnel/file_transfer.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"
#include "tosk_platform/sys.h"
#include "tosk_protocol/testing/temp_dir.h"
#include "tunnel_world.h"

namespace tosk_daemon::tunnel {
namespace {

namespace peer = tosk_protocol::peer;
using state::transfers::TransferMeta;
using tosk_protocol::Bytes;
using tosk_protocol::wire::WireEvent;
using tosk_protocol::testing::read_file;
using tosk_protocol::testing::write_file;

// Every byte of the key is `b`, so keys made from different bytes differ in every position. Each
// case can then pick its own attempt queue by choosing a fresh byte.
PeerKey key_of(std::uint8_t b) {
  PeerKey k;
  k.bytes.fill(b);
  return k;
}

// Same scheme as `key_of`: the id is `b` in every byte. Distinct bytes give distinct entries in
// `st->transfers`.
TransferId tid(std::uint8_t b) {
  TransferId id{};
  id.fill(b);
  return id;
}

// Byte i is (7i + i/251) mod 256. The i/251 term stops the sequence from repeating every 256
// bytes: byte 1 is 7, but byte 257 is (1799 + 1) & 0xff = 8. A chunk taken from a wrong offset
// therefore compares unequal to the body.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return out;
}

// BLAKE3 over the whole body. Receiving records carry it as the expected hash, so a body changed
// after this call fails the check at `FileDone`.
state::transfers::FileHash digest(const Bytes& b) {
  tosk_protocol::crypto::Blake3 h;
  h.update(b);
  return h.finalize();
}

// K1 is the default key for `accept`, `from_peer` and the receiving helpers. K2 stands for a
// second device or peer.
const PeerKey K1 = key_of(1);
const PeerKey K2 = key_of(2);

class TunnelFiles : public tosk_test::TunnelWorld {
 protected:
  // The world is started before each test. The helpers below use its `io`, `st`, `t` and `go`.
  void SetUp() override { start(); }

  // Runs the loop until `done()` holds, at most 20 s.
  template <class P>
  void until(P done) {
    // `io.restart()` is needed because an io_context whose run calls returned for lack of work
    // stays stopped. Later `run_one_for` calls would then return at once and the condition would
    // never be polled.
    io.restart();
    // The condition is re-checked between single handler runs of at most 10 ms each. A test
    // therefore waits only as long as its work takes, bounded by 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    // A fatal assertion inside a helper returns only from the helper. The calling test keeps
    // running and reports its own failures after this one.
    ASSERT_TRUE(done()) << "condition not met before the deadline";
  }
  // Runs the loop a little longer: for "nothing more happens".
  void settle() {
    // Unlike `until`, this always spends the full 300 ms. It gives stray work the chance to show
    // up before a test asserts that nothing more was queued.
    io.restart();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
  }

  // What waits for `key`, decoded.
  std::vector<peer::PeerMessage> queued(const PeerKey& key) {
    std::vector<peer::PeerMessage> out;
    // With no establishing attempt for the key nothing was ever queued, so the result is empty
    // rather than an error.
    auto e = t->establishing.get(key);
    if (!e) return out;
    // Payloads are decoded in queue order, which is the order the daemon handed them over. A
    // payload that fails to decode is dereferenced as is.
    for (const auto& p : e->queued) out.push_back(*tosk_protocol::decode<peer::PeerMessage>(p));
    return out;
  }
  template <class M>
  std::vector<M> queued_of(const PeerKey& key) {
    // Keeps only the messages of type `M`, in their queue order. Counting `FileChunk`s this way
    // ignores any `FileDone` or `FileCancel` around them.
    std::vector<M> out;
    for (const auto& m : queued(key)) {
      if (const auto* x = m.get_if<M>()) out.push_back(*x);
    }
    return out;
  }

  void sending(const TransferId& id, const fs::path& path, std::uint64_t size) {
    (void)st->transfers.insert(id, TransferEntry{TransferEntry::Sending{{}, "bob", path, {}, size, 0, std::nullopt}});
  }
  void accept(const TransferId& id, std::uint64_t from, const PeerKey& key = K1) {
    // The accept arrives as if from peer "bob" over `key`, asking the sender to start at byte
    // `from`.
    go([&](rt::Executor) -> rt::Task<void> {
      co_await route_file_message(st, "bob", key, peer::PeerMessage(peer::msg::FileAccept{id, from}));
    });
  }
  // A stream accepted over `key` that has used its whole window.
  void streaming(const TransferId& id, const PeerKey& key = K1) {
    // A 600000-byte file needs 13 chunks of 49152 bytes. Eight chunks cover only 393216 bytes, so
    // the stream is still open when the window fills.
    const fs::path path = tmp.path() / "big";
    write_file(path, pattern(600000));
    sending(id, path, 600000);
    accept(id, 0, key);
    // Returns once the eighth chunk is queued. Callers then hold a stream that is waiting for
    // acknowledgements.
    until([&] { return queued_of<peer::msg::FileChunk>(key).size() == 8; });
  }
  void from_peer(peer::PeerMessage msg, const PeerKey& key = K1, std::string nick = "bob") {
    // Delivers `msg` as if it came from `nick` over `key`. The defaults make it bob's K1 device.
    go([&](rt::Executor) -> rt::Task<void> { co_await route_file_message(st, nick, key, msg); });
  }

  // Per-test scratch directory holding the files sent, the downloads and the part and record
  // files.
  tosk_protocol::testing::TempDir tmp;
};

// ---- sending -------------------------------------------------------------------

TEST_F(TunnelFiles, TheFileGoesOutInChunksFromTheAcceptedOffsetThenDone) {
  // `chunks` lists the expected (offset, length) of each queued `FileChunk`, in order. The
  // expected progress counts are derived from it.
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t from;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  };
  // Whole: 100000 bytes = 49152 + 49152 + 1696. Resumed at 98304, only the last 1696 bytes go out.
  // Empty: no chunk at all, only `FileDone`.
  const Case cases[] = {
      {"whole", 100000, 0, {{0, 49152}, {49152, 49152}, {98304, 1696}}},
      {"resumed", 100000, 98304, {{98304, 1696}}},
      {"empty", 0, 0, {}},
  };
  // Starts at 10 so that ++n yields 11, 12 and 13. Each case then gets its own id and its own
  // attempt queue, and earlier messages do not mix in.
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferId id = tid(++n);
    const PeerKey key = key_of(n);
    const Bytes body = pattern(c.size);
    const fs::path path = tmp.path() / c.name;
    write_file(path, body);
    // Created before the transfer starts, so it captures this case's progress events.
    tosk_test::Published seen(*st, io.get_executor());
    sending(id, path, c.size);
    accept(id, c.from, key);
    // The sending entry is dropped when the stream finishes, so its absence marks the end of the
    // file.
    until([&] { return !st->transfers.contains(id); });
    const auto msgs = queued(key);
    // One message per expected chunk, plus the closing `FileDone`.
    ASSERT_EQ(msgs.size(), c.chunks.size() + 1);
    std::vector<std::uint64_t> progress;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto* ch = msgs[i].get_if<peer::msg::FileChunk>();
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(ch->offset, c.chunks[i].first);
      EXPECT_EQ(ch->data.size(), c.chunks[i].second);
      // Each chunk's bytes must equal the body at the chunk's own offset, not merely have the
      // right length.
      EXPECT_TRUE(std::equal(ch->data.begin(), ch->data.end(), body.begin() + static_cast<std::ptrdiff_t>(ch->offset)));
    }
    EXPECT_TRUE(msgs.back().is<peer::msg::FileDone>());
    for (const auto& e : seen.events()) {
      // Every progress event reports the full file size as its total.
      if (const auto* p = e.get_if<WireEvent::FileProgress>()) {
        EXPECT_EQ(p->total_bytes, c.size);
        progress.push_back(p->done_bytes);
      }
    }
    std::vector<std::uint64_t> want;
    // One progress event is expected per chunk, reporting offset + length. For the whole case that
    // is 49152, 98304 and 100000. The empty case expects no events.
    for (const auto& [off, len] : c.chunks) want.push_back(off + len);
    EXPECT_EQ(progress, want);
  }
}

TEST_F(TunnelFiles, WithoutAcknowledgementsEightChunksGoOutAndCancelEndsTheStream) {
  const TransferId id = tid(1);
  streaming(id);
  // Waiting the full settle time shows that no ninth chunk follows without an acknowledgement.
  settle();
  EXPECT_EQ(queued_of<peer::msg::FileChunk>(K1).size(), 8u) << "the window is eight chunks";
  // One acknowledgement frees one slot.
  from_peer(peer::PeerMessage(peer::msg::FileAck{id, 49152}));
  until([&] { return queued_of<peer::msg::FileChunk>(K1).size() == 9; });
  // A cancel from the accepting key drops the sending entry.
  from_peer(peer::PeerMessage(peer::msg::FileCancel{id}));
  EXPECT_FALSE(st->transfers.contains(id));
  // A late acknowledgement for the cancelled id must not revive the stream. The count stays at
  // nine and no `FileDone` follows.
  from_peer(peer::PeerMessage(peer::msg::FileAck{id, 98304}));
  settle();
  EXPECT_EQ(queued_of<peer::msg::FileChunk>(K1).size(), 9u);
  EXPECT_TRUE(queued_of<peer::msg::FileDone>(K1).empty());
}

TEST_F(TunnelFiles, ASecondAcceptStartsANewStreamAndTheOldOneStops) {
  const TransferId id = tid(2);
  streaming(id);
  // A new accept of the same id from 98304 replaces the running stream. The new one gets a fresh
  // eight-chunk window.
  accept(id, 98304);
  // Eight chunks from the first stream plus eight from the second.
  until([&] { return queued_of<peer::msg::FileChunk>(K1).size() == 16; });
  // Settling makes sure the old stream does not add a chunk after the new one filled its window.
  settle();
  const auto chunks = queued_of<peer::msg::FileChunk>(K1);
  ASSERT_EQ(chunks.size(), 16u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(chunks[i].offset, i * 49152);
    // The second stream's offsets run from 98304 up to 98304 + 7 × 49152 = 442368.
    EXPECT_EQ(chunks[8 + i].offset, 98304 + i * 49152) << "only the new stream goes on";
  }
}

TEST_F(TunnelFiles, AFileThatCannotBeReadIsReportedAndCancelledNeverDone) {
  const TransferId id = tid(3);
  tosk_test::Published seen(*st, io.get_executor());
  // Nothing is ever written at "gone", so the read fails although 10 bytes were declared.
  sending(id, tmp.path() / "gone", 10);
  accept(id, 0);
  // The failed read drops the entry just as a finished stream would.
  until([&] { return !st->transfers.contains(id); });
  settle();
  // The peer gets exactly one cancel and never a `FileDone` for a file that was not read.
  EXPECT_EQ(queued_of<peer::msg::FileCancel>(K1).size(), 1u);
  EXPECT_TRUE(queued_of<peer::msg::FileDone>(K1).empty());
  std::vector<std::string> errors;
  for (const auto& e : seen.events()) {
    if (const auto* x = e.get_if<WireEvent::FileError>()) errors.push_back(x->reason);
  }
  ASSERT_EQ(errors.size(), 1u);
  // The user-facing reason names the file that could not be read.
  EXPECT_NE(errors[0].find("gone"), std::string::npos) << errors[0];
}

TEST_F(TunnelFiles, TheStreamGoesToTheAcceptingKeyAndOnlyItSteersIt) {
  tosk_config::contacts::Contact c;
  // The nick's known device is K1, but the stream below is accepted over K2.
  c.routing_key_hex = K1.to_hex();
  st->contacts.insert("bob", c);
  ASSERT_EQ(st->peer_key_for_nick("bob"), K1);
  const TransferId id = tid(4);
  streaming(id, K2);
  // Chunks go to the key that accepted, even though the nick resolves to another key.
  EXPECT_TRUE(queued(K1).empty());
  // Another device of the nick can neither restart, cancel nor reject it.
  accept(id, 0, K1);
  from_peer(peer::PeerMessage(peer::msg::FileCancel{id}), K1);
  from_peer(peer::PeerMessage(peer::msg::FileReject{id, "no"}), K1);
  EXPECT_TRUE(st->transfers.contains(id));
  EXPECT_TRUE(queued(K1).empty());
  // The accepting key's reject does end the transfer.
  from_peer(peer::PeerMessage(peer::msg::FileReject{id, "no"}), K2);
  EXPECT_FALSE(st->transfers.contains(id));
}

TEST_F(TunnelFiles, RejectAndCancelOfUnknownIdsStillTellTheUser) {
  tosk_test::Published seen(*st, io.get_executor());
  // Neither id was ever recorded, yet each message produces a user error. A reject's text names
  // the nick; a cancel's does not.
  from_peer(peer::PeerMessage(peer::msg::FileReject{tid(5), "declined"}));
  from_peer(peer::PeerMessage(peer::msg::FileCancel{tid(6)}));
  std::vector<std::string> reasons;
  for (const auto& e : seen.events()) {
    if (const auto* x = e.get_if<WireEvent::FileError>()) reasons.push_back(x->reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"bob rejected the file transfer", "transfer cancelled"}));
}

// ---- receiving -----------------------------------------------------------------

class Receiving : public TunnelFiles {
 protected:
  // The part and record paths are fixed. Every receiving transfer in a test shares them, so each
  // case must have them gone before the next one starts.
  fs::path downloads() const { return tmp.path() / "dl"; }
  fs::path part() const { return tmp.path() / "t" / "x.part"; }
  fs::path meta() const { return tmp.path() / "t" / "x.meta"; }

  // An accepted transfer of `body` as `name`, nothing received yet.
  void receiving(const TransferId& id, const Bytes& body, std::string name = "report.pdf") {
    fs::create_directories(downloads());
    fs::create_directories(part().parent_path());
    // An already accepted incoming transfer from K1, with no bytes received yet. It expects
    // `body.size()` bytes with `body`'s digest and lands in the downloads folder as `name`.
    TransferEntry::Receiving r{"bob", name, part(), meta(), downloads() / name, body.size(), K1, 0, digest(body)};
    (void)st->transfers.insert(id, TransferEntry{std::move(r)});
  }
  std::uint64_t done_of(const TransferId& id) {
    // Returns 0 once the entry is gone, so 0 alone does not tell a dropped transfer from one that
    // received nothing. `std::get` requires the entry to still be a receiving one.
    auto e = st->transfers.get(id);
    return e ? std::get<TransferEntry::Receiving>(e->value).done_bytes : 0;
  }
  void chunk(const TransferId& id, std::uint64_t offset, Bytes data, const PeerKey& key = K1) {
    from_peer(peer::PeerMessage(peer::msg::FileChunk{id, offset, std::move(data)}), key);
  }
  void feed(const TransferId& id, const Bytes& body) {
    // Sends `body` in chunk-sized pieces at increasing offsets; the last piece is shorter. A
    // 1000-byte body goes out as a single chunk.
    for (std::size_t off = 0; off < body.size(); off += file_chunk_len) {
      const std::size_t n = std::min(file_chunk_len, body.size() - off);
      chunk(id, off, Bytes(body.begin() + static_cast<std::ptrdiff_t>(off),
                           body.begin() + static_cast<std::ptrdiff_t>(off + n)));
    }
  }
  void done(const TransferId& id, const PeerKey& key = K1) {
    from_peer(peer::PeerMessage(peer::msg::FileDone{id}), key);
  }
  // Collects only the reasons of `FileError` events, in order. Progress and done events are
  // skipped.
  static std::vector<std::string> errors(const std::vector<WireEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (const auto* x = e.get_if<WireEvent::FileError>()) out.push_back(x->reason);
    }
    return out;
  }
};

TEST_F(Receiving, OffersAreRecordedUnderASafeNameOrRefused) {
  struct Case {
    const char* offered;
    std::optional<std::string> recorded;
  };
  // A path with directories is cut down to its last part. A name of ".." is refused. So is the
  // third name, which contains bytes that are not allowed.
  const Case cases[] = {{"../../etc/passwd", "passwd"}, {"..", std::nullopt}, {"a\xc2\x85z", std::nullopt}};
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const TransferId id = tid(++n);
    tosk_test::Published seen(*st, io.get_executor());
    // The offer declares 10 bytes. The trailing field is left empty.
    from_peer(peer::PeerMessage(peer::msg::FileOffer{id, c.offered, 10, {}}));
    const auto codes = tosk_test::Published::notice_codes(seen.events());
    auto e = st->transfers.get(id);
    // A recorded offer stays pending under the cleaned name and produces a "file_offer" notice. A
    // refused one leaves no entry and produces a "file_offer_refused" notice.
    if (c.recorded) {
      ASSERT_TRUE(e);
      EXPECT_EQ(std::get<TransferEntry::Pending>(e->value).name, *c.recorded);
      EXPECT_EQ(codes, std::vector<std::string>{"file_offer"});
    } else {
      EXPECT_FALSE(e);
      EXPECT_EQ(codes, std::vector<std::string>{"file_offer_refused"});
    }
  }
}

TEST_F(Receiving, ARepeatedOfferIdIsReplacedOnlyByTheSameKey) {
  const TransferId id = tid(1);
  from_peer(peer::PeerMessage(peer::msg::FileOffer{id, "a", 10, {}}));
  // The same id from the same key replaces the pending offer: "a" becomes "b".
  from_peer(peer::PeerMessage(peer::msg::FileOffer{id, "b", 10, {}}));
  // The same id from another key and nick leaves bob's offer as it was.
  from_peer(peer::PeerMessage(peer::msg::FileOffer{id, "c", 10, {}}), K2, "eve");
  EXPECT_EQ(std::get<TransferEntry::Pending>(st->transfers.get(id)->value).name, "b");
  // Nor does an offer take over an accepted transfer.
  const TransferId taken = tid(2);
  receiving(taken, pattern(10));
  // An offer for an id that is already receiving does not turn it back into a pending offer.
  from_peer(peer::PeerMessage(peer::msg::FileOffer{taken, "d", 10, {}}));
  EXPECT_TRUE(std::holds_alternative<TransferEntry::Receiving>(st->transfers.get(taken)->value));
}

TEST_F(Receiving, ChunksInOrderMoveTheCountAndTheRecord) {
  const TransferId id = tid(1);
  const Bytes body = pattern(60000);
  receiving(id, body);
  tosk_test::Published seen(*st, io.get_executor());
  // A first full chunk at the count moves it from 0 to 49152.
  chunk(id, 0, Bytes(body.begin(), body.begin() + 49152));
  EXPECT_EQ(done_of(id), 49152u);
  // Not at the count (a repeat, a stale stream): nothing written, still on.
  chunk(id, 0, Bytes(10, 0));
  chunk(id, 50000, Bytes(10, 0));
  EXPECT_EQ(done_of(id), 49152u);
  EXPECT_EQ(fs::file_size(part()), 49152u);
  // The remaining 10848 bytes at the count bring it to 60000, the whole size.
  chunk(id, 49152, Bytes(body.begin() + 49152, body.end()));
  EXPECT_EQ(done_of(id), 60000u);
  EXPECT_EQ(read_file(part()), body);
  std::vector<std::uint64_t> progress;
  for (const auto& e : seen.events()) {
    if (const auto* p = e.get_if<WireEvent::FileProgress>()) {
      EXPECT_EQ(p->total_bytes, 60000u);
      progress.push_back(p->done_bytes);
    }
  }
  // Only the two accepted chunks produced progress events. The dropped ones produced none.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{49152, 60000}));
  // The record next to the part file is rewritten as chunks arrive. It holds the count, the
  // expected hash as hex and the destination folder.
  auto rec = tosk_protocol::decode<TransferMeta>(read_file(meta()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->done_bytes, 60000u);
  EXPECT_EQ(rec->hash_hex, tosk_protocol::hex::encode(digest(body)));
  EXPECT_EQ(rec->dest_dir, downloads().string());
  struct stat m{};
  ASSERT_EQ(::stat(part().c_str(), &m), 0);
  // The part file is readable and writable by its owner only.
  EXPECT_EQ(m.st_mode & 0777, 0600u);
}

TEST_F(Receiving, ChunksOfAPendingOfferOrFromAnotherKeyAreIgnored) {
  const TransferId pend = tid(1);
  from_peer(peer::PeerMessage(peer::msg::FileOffer{pend, "a", 10, {}}));
  // A pending offer has not been accepted, so its chunk writes nothing.
  chunk(pend, 0, Bytes(5, 1));
  const TransferId id = tid(2);
  receiving(id, pattern(10));
  // A chunk, done and cancel from K2 for K1's transfer are all ignored. No part file appears, the
  // count stays 0 and the entry survives.
  chunk(id, 0, Bytes(5, 1), K2);
  done(id, K2);
  from_peer(peer::PeerMessage(peer::msg::FileCancel{id}), K2);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(done_of(id), 0u);
  EXPECT_TRUE(st->transfers.contains(pend));
}

TEST_F(Receiving, DataOutsideTheOfferedFileEndsTheTransfer) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t len;
  };
  // After a first chunk the count is 49152. Longer than a chunk: 49153 bytes. Past the size: 50849
  // bytes at 49152 end at 100001, one past the 100000 declared. Far offset: 2^63. Wraps: 2^64 − 3
  // + 10 overflows a 64-bit sum.
  const Case cases[] = {{"longer than a chunk", 0, 49153},
                        {"past the size", 0, 100001 - 49152},
                        {"far offset", std::uint64_t{1} << 63, 10},
                        {"offset wraps", ~std::uint64_t{0} - 2, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id can be reused in every case because the previous case's transfer was removed.
    const TransferId id = tid(1);
    receiving(id, pattern(100000));
    chunk(id, 0, pattern(49152));
    tosk_test::Published seen(*st, io.get_executor());
    // An offset of 0 in the table means "at the current count", 49152. Unlike the off-count chunks
    // at 50000, data outside the file ends the transfer even when it is not at the count.
    chunk(id, c.offset == 0 ? 49152 : c.offset, Bytes(c.len, 1));
    EXPECT_FALSE(st->transfers.contains(id));
    // Ending the transfer also deletes the part file and its record.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    EXPECT_EQ(errors(seen.events()), std::vector<std::string>{std::string(outside_offer_text)});
  }
}

TEST_F(Receiving, ACheckedFileLandsOnAFreeNameAndNothingIsReplaced) {
  fs::create_directories(downloads());
  // Existing files occupy "report.pdf", "notes" and "memo.pdf". Their contents are checked
  // unchanged at the end.
  write_file(downloads() / "report.pdf", Bytes{1});
  write_file(downloads() / "notes", Bytes{2});
  write_file(downloads() / "memo.pdf", Bytes{3});
  write_file(tmp.path() / "target", Bytes{7});
  // A symlink takes the name "memo (1).pdf", and another takes "link.txt". Both point at "target",
  // whose one byte must survive.
  fs::create_symlink(tmp.path() / "target", downloads() / "memo (1).pdf");
  fs::create_symlink(tmp.path() / "target", downloads() / "link.txt");
  struct Case {
    std::string name;
    std::string lands;
  };
  // In order, in one folder: the second "report.pdf" finds both names taken.
  const Case cases[] = {{"report.pdf", "report (1).pdf"}, {"report.pdf", "report (2).pdf"},
                        {"notes", "notes (1)"},           {"memo.pdf", "memo (2).pdf"},
                        {"link.txt", "link (1).txt"},     {"fresh.txt", "fresh.txt"}};
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lands);
    const TransferId id = tid(++n);
    // Each body is 70001 to 70006 bytes, so each is two chunks and differs from the others.
    const Bytes body = pattern(70000 + n);
    receiving(id, body, c.name);
    feed(id, body);
    // Created after the chunks were fed, so it holds only the events of the final check.
    tosk_test::Published seen(*st, io.get_executor());
    done(id);
    const fs::path landed = downloads() / c.lands;
    // The landed file is a regular file, not a link. It was not written through one.
    EXPECT_FALSE(fs::is_symlink(landed));
    EXPECT_EQ(read_file(landed), body);
    struct stat m{};
    ASSERT_EQ(::stat(landed.c_str(), &m), 0);
    EXPECT_EQ(m.st_mode & 0777, 0600u);
    // After landing, the part file, record and entry are all gone. The next case can reuse the
    // same paths.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    EXPECT_FALSE(st->transfers.contains(id));
    bool announced = false;
    for (const auto& e : seen.events()) {
      // Keeps the last `FileDone` event's verdict: it must name the path where the file actually
      // landed.
      if (const auto* d = e.get_if<WireEvent::FileDone>()) announced = d->dest == landed.string();
    }
    EXPECT_TRUE(announced);
  }
  EXPECT_EQ(read_file(downloads() / "report.pdf"), Bytes{1});
  EXPECT_EQ(read_file(downloads() / "notes"), Bytes{2});
  EXPECT_EQ(read_file(downloads() / "memo.pdf"), Bytes{3});
  EXPECT_TRUE(fs::is_symlink(downloads() / "memo (1).pdf"));
  EXPECT_TRUE(fs::is_symlink(downloads() / "link.txt"));
  EXPECT_EQ(read_file(tmp.path() / "target"), Bytes{7}) << "no link was written through";
}

TEST_F(Receiving, ADigestMismatchDeletesThePieces) {
  const TransferId id = tid(1);
  Bytes body = pattern(1000);
  receiving(id, body);
  // The digest was taken from the original body, so feeding the altered one fails the check only
  // at `FileDone`.
  body[3] ^= 1;
  feed(id, body);
  tosk_test::Published seen(*st, io.get_executor());
  done(id);
  // The mismatch produces exactly one error, and both pieces on disk are deleted.
  EXPECT_EQ(errors(seen.events()), std::vector<std::string>{std::string(mismatch_text)});
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_FALSE(st->transfers.contains(id));
}

TEST_F(Receiving, AfterARestartTheDigestStillDecides) {
  const TransferId id = tid(1);
  const Bytes body = pattern(60000);
  fs::create_directories(downloads());
  const fs::path cache = tmp.path() / "cache";
  fs::create_directories(state::transfers::transfers_dir(cache));
  Bytes flipped(body.begin(), body.begin() + 49152);
  // The persisted first 49152 bytes carry a flipped bit. The rest sent after the reload is
  // correct.
  flipped[100] ^= 0x40;
  write_file(state::transfers::part_path(cache, id), flipped);
  // The record claims 49152 bytes received and carries the true body's hash. This is the state a
  // restart finds.
  persist_transfer_meta(state::transfers::meta_path(cache, id),
                        TransferMeta{"bob", "r.bin", body.size(), K1.to_hex(), 49152, downloads().string(),
                                     tosk_protocol::hex::encode(digest(body))});
  // Reloading the cache directory rebuilds the receiving entry from the part file and record.
  state::transfers::reload_transfers(cache, st->transfers);
  ASSERT_EQ(done_of(id), 49152u);
  chunk(id, 49152, Bytes(body.begin() + 49152, body.end()));
  tosk_test::Published seen(*st, io.get_executor());
  // The check covers the bytes kept on disk from before the restart, not only what arrived
  // afterwards. Nothing lands in the downloads folder.
  done(id);
  EXPECT_EQ(errors(seen.events()), std::vector<std::string>{std::string(mismatch_text)});
  EXPECT_FALSE(fs::exists(downloads() / "r.bin"));
}

// A record the reload would skip is never written: the one kept before
// stays, and a restart still resumes from it.
TEST_F(Receiving, ARecordTooLargeToReloadIsNotWritten) {
  const TransferId id = tid(1);
  fs::create_directories(downloads());
  const fs::path cache = tmp.path() / "cache";
  fs::create_directories(state::transfers::transfers_dir(cache));
  const fs::path meta = state::transfers::meta_path(cache, id);
  write_file(state::transfers::part_path(cache, id), Bytes(10, 1));
  // A record that fits: 10 of 100 bytes received, with a 64-character hash text.
  const TransferMeta kept{"bob", "r.bin", 100, K1.to_hex(), 10, downloads().string(), std::string(64, 'b')};
  persist_transfer_meta(meta, kept);
  const Bytes before = read_file(meta);

  TransferMeta grown = kept;
  // A peer name as long as the limit pushes the encoded record past it.
  grown.peer = std::string(state::transfers::transfer_meta_limit, 'n');
  tosk_config::testing::LogCapture log;
  // The oversized write is refused and logged once, and the file keeps its earlier bytes.
  persist_transfer_meta(meta, grown);
  EXPECT_EQ(read_file(meta), before);
  EXPECT_EQ(log.count("transfer record too large to keep"), 1u);
  // A reload still finds the kept record and resumes at 10.
  state::transfers::reload_transfers(cache, st->transfers);
  EXPECT_EQ(done_of(id), 10u);
}

TEST_F(Receiving, ALinkAtThePartPathIsNotFollowed) {
  const fs::path target = tmp.path() / "elsewhere";
  write_file(target, Bytes{9});
  fs::create_symlink(target, tmp.path() / "link.part");
  // The chunk write reports success, yet the link's target keeps its one byte.
  EXPECT_TRUE(write_file_chunk(tmp.path() / "link.part", 0, Bytes(4, 1)));
  EXPECT_EQ(read_file(target), Bytes{9});
}

TEST_F(Receiving, DoneForAPendingOfferRemovesItSilently) {
  const TransferId id = tid(1);
  from_peer(peer::PeerMessage(peer::msg::FileOffer{id, "a", 10, {}}));
  tosk_test::Published seen(*st, io.get_executor());
  // A `FileDone` for an offer that was never accepted drops it with no event at all.
  done(id);
  EXPECT_FALSE(st->transfers.contains(id));
  EXPECT_TRUE(seen.events().empty());
}

// ---- answers over a live connection ---------------------------------------------

// Connections that never run: what the daemon hands one waits in its queue
// and is read back here.
class LiveLink : public Receiving {
 protected:
  void SetUp() override {
    tosk_p2p::TransportOptions o;
    // Each started connection is recorded with its peer and command receiver, but is never run.
    // Sends to it pile up for `taken` to read.
    o.start_conn = [this](tosk_p2p::ConnStart s) { links.emplace_back(*s.peer, std::move(s.commands)); };
    start(true, std::move(o));
  }
  // What was handed to the connection of `key` since the last look.
  std::vector<Bytes> taken(const PeerKey& key) {
    std::vector<Bytes> out;
    // Drains every connection recorded for `key`. Commands other than `Send` are dropped, and each
    // `Send` is unframed back to the encoded message.
    for (auto& [k, rx] : links) {
      if (k != key) continue;
      // `try_recv` removes what it returns, so a later call sees only what was sent since.
      while (auto cmd = rx.try_recv()) {
        if (const auto* s = std::get_if<tosk_p2p::conn::Send>(&*cmd)) out.push_back(*tosk_protocol::compress::unframe(s->framed));
      }
    }
    return out;
  }
  // Runs the loop until something was handed to the connection of `key`;
  // what was.
  std::vector<Bytes> until_taken(const PeerKey& key) {
    std::vector<Bytes> out;
    until([&] {
      // Keeps everything drained while polling, so nothing taken during the wait is lost.
      for (auto& b : taken(key)) out.push_back(std::move(b));
      return !out.empty();
    });
    return out;
  }
  // Starts `file_accept` of `id_text` in the background; its answer lands
  // in the slot once the loop has run far enough.
  using Answer = std::shared_ptr<std::optional<dispatch::Outcome>>;
  Answer accept_cmd(std::string id_text) {
    auto out = std::make_shared<std::optional<dispatch::Outcome>>();
    // Spawned on `io`, so it makes progress only while the test drives the loop with `until` or
    // `settle`.
    boost::asio::co_spawn(io, run_accept(st, std::move(id_text), out), boost::asio::detached);
    return out;
  }
  static rt::Task<void> run_accept(std::shared_ptr<state::DaemonState> st, std::string id_text, Answer out) {
    // The accept is issued with no destination folder of its own.
    handlers::c::FileAccept cmd{std::move(id_text), std::nullopt};
    auto accepting = handlers::handle(st, std::move(cmd));
    out->emplace(co_await std::move(accepting));
  }
  std::vector<std::pair<PeerKey, tosk_p2p::ConnReceiver>> links;
};

TEST_F(LiveLink, AnswersGoOverTheConnectionOfTheTransfersOwnKey) {
  // The nick's known device is K2; the transfers are K1's.
  tosk_config::contacts::Contact c;
  c.routing_key_hex = K2.to_hex();
  st->contacts.insert("bob", c);
  // Connections exist for both keys, so an answer sent to the wrong one would show up in
  // `taken(K2)`.
  t->transport->connect_candidates(K1, 1, {});
  t->transport->connect_candidates(K2, 2, {});
  struct Case {
    const char* name;
    std::function<void()> act;
    peer::PeerMessage answer;
    // A cancel that ends a transfer here tells the user and leaves nothing.
    bool ends_one = true;
  };
  const Case cases[] = {
      {"a chunk is acknowledged",
       [&] {
         // A full first chunk of a 60000-byte transfer is answered with an acknowledgement of
         // 49152.
         receiving(tid(1), pattern(60000));
         chunk(tid(1), 0, pattern(49152));
       },
       peer::PeerMessage(peer::msg::FileAck{tid(1), 49152})},
      {"data outside the offer cancels",
       [&] {
         receiving(tid(2), pattern(10));
         // Eleven bytes into a 10-byte transfer is answered with a cancel.
         chunk(tid(2), 0, Bytes(11, 1));
       },
       peer::PeerMessage(peer::msg::FileCancel{tid(2)})},
      {"a resume of a transfer this side does not have is cancelled",
       [&] { accept(tid(4), 49152, K1); },
       peer::PeerMessage(peer::msg::FileCancel{tid(4)}), false},
      {"an unreadable file cancels",
       [&] {
         sending(tid(3), tmp.path() / "gone", 10);
         accept(tid(3), 0, K1);
         // Waits until the unreadable file has dropped its entry before the answers are checked.
         until([&] { return !st->transfers.contains(tid(3)); });
       },
       peer::PeerMessage(peer::msg::FileCancel{tid(3)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tosk_test::Published seen(*st, io.get_executor());
    c.act();
    settle();
    // Exactly one message goes to the transfer's own key, K1. Nothing goes to K2, the nick's known
    // device.
    EXPECT_EQ(taken(K1), std::vector<Bytes>{tosk_protocol::encode(c.answer)});
    EXPECT_TRUE(taken(K2).empty());
    // A cancel that ends a local transfer must leave one user error, no part file and no entry.
    if (const auto* cancel = c.answer.get_if<peer::msg::FileCancel>(); cancel != nullptr && c.ends_one) {
      EXPECT_EQ(errors(seen.events()).size(), 1u);
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(st->transfers.contains(cancel->transfer_id));
    }
    std::error_code ec;
    // All receiving cases share one part path, so it is removed before the next case.
    fs::remove_all(part(), ec);
  }
}

// A transfer that is not this side's to steer gets no answer: the accept is
// another device's, or the record is an incoming one.
TEST_F(LiveLink, AnAcceptForARecordThatIsNotOursToSendIsNotAnswered) {
  t->transport->connect_candidates(K1, 1, {});
  t->transport->connect_candidates(K2, 2, {});
  const fs::path path = tmp.path() / "small";
  write_file(path, pattern(10));
  sending(tid(1), path, 10);
  // K2 accepts first, so K2 now steers transfer 1's stream.
  accept(tid(1), 0, K2);
  receiving(tid(2), pattern(10));
  (void)taken(K1);
  accept(tid(1), 0, K1);
  // Transfer 2 is incoming, so an accept for it is not this side's to serve.
  accept(tid(2), 0, K1);
  settle();
  EXPECT_TRUE(taken(K1).empty());
}

// The disk fills mid-transfer: what was acknowledged stays, the sender is
// not told to cancel (a cancel drops its record, and the resume would find
// nothing to go on with), and once there is room the user's accept resumes
// from the received count to the whole, checked file.
TEST_F(LiveLink, AFullDiskKeepsWhatArrivedAndAnAcceptWithRoomAgainCompletesTheFile) {
  // A 256 KiB filesystem that can actually run out of space.
  tosk_config::testing::SmallTmpfs disk(tmp.path() / "small", 256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no user namespaces to mount a small tmpfs in";
  t->transport->connect_candidates(K1, 1, {});
  const fs::path part = disk.root() / "x.part";
  const fs::path meta = disk.root() / "x.meta";
  // Three full chunks plus 1000 bytes, more than the small disk holds once it is filled.
  const Bytes body = pattern(3 * file_chunk_len + 1000);
  const TransferId id = tid(1);
  const std::string id_text = tosk_protocol::hex::encode(id);
  fs::create_directories(downloads());
  (void)st->transfers.insert(id, TransferEntry{TransferEntry::Receiving{"bob", "big.bin", part, meta,
                                                                         downloads() / "big.bin", body.size(), K1,
                                                                         0, digest(body)}});
  const auto piece = [&](std::size_t from, std::size_t len) {
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(from),
                 body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), from + len)));
  };
  chunk(id, 0, piece(0, file_chunk_len));
  ASSERT_EQ(done_of(id), file_chunk_len);

  // Something else fills the disk mid-transfer.
  const fs::path filler = disk.root() / "filler";
  {
    // Written 4096 bytes at a time until `write` fails, leaving no room for the next chunk.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes block(4096, 0);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  tosk_test::Published seen(*st, io.get_executor());
  (void)taken(K1);
  // This chunk is at the count, so it reaches the disk write, which fails for lack of space.
  chunk(id, file_chunk_len, piece(file_chunk_len, file_chunk_len));
  settle();
  // The user hears how to go on; the sender hears nothing.
  const auto errs = errors(seen.events());
  ASSERT_EQ(errs.size(), 1u);
  // The single error tells the user the exact command that resumes this id.
  EXPECT_NE(errs[0].find("`tosk recv accept " + id_text + "` to resume"), std::string::npos) << errs[0];
  EXPECT_TRUE(taken(K1).empty());
  // What was acknowledged is still there, exactly.
  EXPECT_EQ(done_of(id), file_chunk_len);
  // The part file holds exactly the acknowledged chunk. Nothing from the failed write is left on
  // it.
  EXPECT_EQ(fs::file_size(part), file_chunk_len);
  auto rec = tosk_protocol::decode<TransferMeta>(read_file(meta));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->done_bytes, file_chunk_len);
  // A chunk still in flight is past the count and changes nothing (events()
  // hands out only what came since the last call).
  chunk(id, 2 * file_chunk_len, piece(2 * file_chunk_len, file_chunk_len));
  // Its offset of 2 × chunk is past the kept count, so it is dropped with no error and no answer.
  EXPECT_EQ(errors(seen.events()).size(), 0u);
  EXPECT_TRUE(taken(K1).empty());

  // Room again: the accept asks the sender to go on from the received count,
  // and is answered once the sender's next chunk is in.
  fs::remove(filler);
  auto answered = accept_cmd(id_text);
  // The resume is asked from the received count, one chunk in.
  EXPECT_EQ(until_taken(K1),
            std::vector<Bytes>{tosk_protocol::encode(peer::PeerMessage(peer::msg::FileAccept{id, file_chunk_len}))});
  // The command waits for the sender's next chunk before answering.
  EXPECT_FALSE(*answered) << "not before the sender answered";
  // Sends the remaining pieces at chunk, 2 × chunk and 3 × chunk. The last one holds 1000 bytes.
  for (std::size_t off = done_of(id); off < body.size(); off += file_chunk_len) chunk(id, off, piece(off, file_chunk_len));
  until([&] { return answered->has_value(); });
  // The triple dereference reaches the success value of the outcome held in the shared slot.
  ASSERT_TRUE(*answered && **answered) << (*answered ? (*answered)->error().message : "no answer");
  EXPECT_EQ(***answered, tosk_protocol::CmdResponse(tosk_protocol::resp::FileAcceptOk{
                             id_text, (downloads() / "big.bin").string()}));
  EXPECT_EQ(done_of(id), body.size());
  // With every byte received, `FileDone` checks the digest and lands the whole file.
  done(id);
  EXPECT_EQ(errors(seen.events()).size(), 0u);
  EXPECT_EQ(read_file(downloads() / "big.bin"), body);
  EXPECT_FALSE(st->transfers.contains(id));
}

// An accept is answered by the sender: its data, its refusal (which ends
// the record), or nothing in time (the record stays for another accept).
TEST_F(LiveLink, AnAcceptIsAnsweredByWhatTheSenderAnswers) {
  t->transport->connect_candidates(K1, 1, {});
  const Bytes body = pattern(2 * file_chunk_len);
  struct Case {
    const char* name;
    // The sender hook's reply arrives only after the accept has left for K1.
    std::function<void(const TransferId&)> sender;  // none: silent
    std::string code;                                // empty: accepted
    std::string message;
    bool record_stays;
  };
  const std::string id3 = tosk_protocol::hex::encode(tid(3));
  const Case cases[] = {
      {"its data", [&](const TransferId& id) { chunk(id, 0, Bytes(body.begin(), body.begin() + file_chunk_len)); },
       "", "", true},
      {"its refusal", [&](const TransferId& id) { from_peer(peer::PeerMessage(peer::msg::FileCancel{id})); },
       "transfer_ended", "the transfer from bob ended: transfer cancelled", false},
      {"nothing", nullptr, "timeout",
       "bob did not answer the accept within 1 s; the transfer stays accepted with 0 bytes received — run `tosk recv "
       "accept " + id3 + "` again once bob is online, or `tosk recv cancel " + id3 + "`",
       true},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferId id = tid(++n);
    receiving(id, body);
    auto answer = std::make_shared<std::optional<dispatch::Outcome>>();
    const handlers::files::AcceptTo to{id, tosk_protocol::hex::encode(id), K1, "bob", 0, downloads() / "report.pdf"};
    // Short only where nothing will answer: a busy machine may be slow to
    // play the sender.
    const std::chrono::seconds limit(c.sender ? 20 : 1);
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<state::DaemonState> s, handlers::files::AcceptTo a, std::chrono::seconds wait,
           Answer out) -> rt::Task<void> {
          auto waiting = handlers::files::accept_and_wait(s, std::move(a), wait);
          out->emplace(co_await std::move(waiting));
        }(st, to, limit, answer),
        boost::asio::detached);
    (void)until_taken(K1);
    if (c.sender) c.sender(id);
    until([&] { return answer->has_value(); });
    if (c.code.empty()) {
      ASSERT_TRUE(**answer) << (*answer)->error().message;
    } else {
      ASSERT_FALSE(**answer);
      EXPECT_EQ((*answer)->error(), cmd::CmdErr(c.code, c.message));
    }
    // Data and silence keep the record, so another accept can continue. A cancel removes it.
    EXPECT_EQ(st->transfers.contains(id), c.record_stays);
    std::error_code ec;
    fs::remove_all(part(), ec);
  }
}

// An accept after an earlier partial transfer of the same id resumes at
// the partial file's length; the destination folder is made at the accept
// (a restart keeps the partial download only while that folder exists).
TEST_F(LiveLink, AnAcceptResumesAtThePartialFile) {
  t->transport->connect_candidates(K1, 1, {});
  const TransferId id = tid(1);
  const std::string id_text = tosk_protocol::hex::encode(id);
  // The partial file is placed where the transfer cache keeps part files for this id. The accept
  // finds its length there.
  const fs::path cache = *tosk_platform::sys::cache_dir(home.env());
  fs::create_directories(state::transfers::transfers_dir(cache));
  write_file(state::transfers::part_path(cache, id), Bytes(1234, 'x'));
  (void)st->transfers.insert(id, TransferEntry{TransferEntry::Pending{"bob", "report.pdf", 5000, K1}});
  const fs::path dest = tmp.path() / "in";
  auto answered = std::make_shared<std::optional<dispatch::Outcome>>();
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<state::DaemonState> s, std::string text, std::string dir, Answer out) -> rt::Task<void> {
        handlers::c::FileAccept cmd{std::move(text), std::move(dir)};
        auto accepting = handlers::handle(s, std::move(cmd));
        out->emplace(co_await std::move(accepting));
      }(st, id_text, dest.string(), answered),
      boost::asio::detached);
  EXPECT_EQ(until_taken(K1),
            std::vector<Bytes>{tosk_protocol::encode(peer::PeerMessage(peer::msg::FileAccept{id, 1234}))});
  // The destination folder did not exist before the accept and is created by it.
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_EQ(handlers::files::list(*st).at(0).done_bytes, 1234u);
  EXPECT_EQ(handlers::files::list(*st).at(0).state, "receiving");
  // The sender goes on from there.
  from_peer(peer::PeerMessage(peer::msg::FileChunk{id, 1234, Bytes(10, 'y')}));
  until([&] { return answered->has_value(); });
  ASSERT_TRUE(**answered) << (*answered)->error().message;
  // The file is to land inside the folder given with the accept.
  EXPECT_EQ((*answered)->value().get_if<tosk_protocol::resp::FileAcceptOk>()->dest, (dest / "report.pdf").string());
}

// The sender restarted behind a tunnel that still looked live: the accept
// went into it and was lost. Once that connection ends, the accept goes
// again over a fresh tunnel, whose sender then answers.
TEST_F(LiveLink, AnAcceptLostInADeadTunnelGoesAgainOverAFreshOne) {
  t->transport->connect_candidates(K1, 1, {});
  const Bytes body = pattern(2 * file_chunk_len);
  receiving(tid(1), body);
  const std::string id_text = tosk_protocol::hex::encode(tid(1));
  // The first accept goes into the live-looking connection and stays unanswered.
  auto answered = accept_cmd(id_text);
  (void)until_taken(K1);
  // The stale connection ends (its data went unanswered).
  t->transport->conns().remove(1, K1);
  const auto again = [&] { return queued_of<peer::msg::FileAccept>(K1); };
  // The repeated accept waits in the queue of a fresh attempt for K1.
  until([&] { return !again().empty(); });
  // Nothing was received, so it again asks from 0, and the command is still waiting.
  EXPECT_EQ(again()[0].resume_from, 0u);
  EXPECT_FALSE(answered->has_value());
  // The fresh tunnel is up and the sender goes on.
  chunk(tid(1), 0, Bytes(body.begin(), body.begin() + file_chunk_len));
  until([&] { return answered->has_value(); });
  ASSERT_TRUE(**answered) << (*answered)->error().message;
}

TEST_F(LiveLink, UnansweredOffersAreCappedPerPeerAndInAll) {
  tosk_config::contacts::Contact c;
  c.routing_key_hex = K1.to_hex();
  st->contacts.insert("bob", c);
  t->transport->connect_candidates(K1, 1, {});
  t->transport->connect_candidates(K2, 2, {});
  const auto pending = [&](const PeerKey& key) {
    std::size_t n = 0;
    st->transfers.for_each([&](const TransferId&, const TransferEntry& e) {
      const auto* p = std::get_if<TransferEntry::Pending>(&e.value);
      if (p != nullptr && p->peer_key == key) ++n;
    });
    return n;
  };
  const auto offer = [&](std::uint8_t n, const PeerKey& key, const char* nick) {
    TransferId id{};
    // The id is built from the key's byte and the offer's index, so ids never clash across peers.
    id[0] = key.bytes[0];
    id[1] = n;
    // Each offer uses a 200-character name.
    from_peer(peer::PeerMessage(peer::msg::FileOffer{id, std::string(200, 'a'), 10, {}}), key, nick);
    return id;
  };
  TransferId last{};
  // K1 sends 20 offers, more than it may keep pending.
  for (std::uint8_t n = 0; n < 20; ++n) last = offer(n, K1, "bob");
  settle();
  EXPECT_EQ(pending(K1), max_pending_offers_per_peer);
  // The peer hears of each refusal; the last one refused is among them.
  const auto answers = taken(K1);
  // Each offer over the per-peer cap is answered with a reject over K1's connection.
  EXPECT_EQ(answers.size(), 20 - max_pending_offers_per_peer);
  EXPECT_EQ(answers.back(), tosk_protocol::encode(peer::PeerMessage(
                                peer::msg::FileReject{last, std::string(too_many_offers_text)})));
  // A repeat of a recorded offer still replaces it.
  offer(0, K1, "bob");
  EXPECT_TRUE(taken(K1).empty());
  // Other peers fill the rest, up to the total.
  for (std::uint8_t k = 3; k < 12; ++k) {
    PeerKey other{};
    other.bytes.fill(k);
    for (std::uint8_t n = 0; n < max_pending_offers_per_peer; ++n) offer(n, other, "eve");
  }
  std::size_t all = 0;
  st->transfers.for_each([&](const TransferId&, const TransferEntry& e) {
    all += std::holds_alternative<TransferEntry::Pending>(e.value) ? 1 : 0;
  });
  // However many the peers tried, the number of pending offers in all stops at the global cap.
  EXPECT_EQ(all, max_pending_offers);
}

}  // namespace
}  // namespace tosk_daemon::tunnel
