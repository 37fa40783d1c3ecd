/*
 * Tests FrameStream, which frames bodies behind a four-byte little-endian length over a stream
 * socket: the inclusive size limit, refusal of oversize frames on read and on write, clean end of
 * stream versus a cut frame, read and write deadlines, and moves that carry bytes already read
 * ahead. Pair hands each test a FrameStream on one end of a socketpair and a raw descriptor on the
 * other.
 */
#include "tosk_ipc/frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tosk_ipc {
namespace {

using tosk_protocol::Bytes;

// Closes the raw end `theirs` only if it is still set; the sender thread and tests that hand it to
// another stream set it to -1 first.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = FrameStream(fds[0]);
    theirs = fds[1];
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
  // Writes raw bytes from another thread (large writes would block).
  std::thread send(Bytes b, bool then_close) {
    return std::thread([this, b = std::move(b), then_close] {
      std::size_t off = 0;
      while (off < b.size()) {
        const ssize_t n = ::write(theirs, b.data() + off, b.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (then_close) {
        ::close(theirs);
        theirs = -1;
      }
    });
  }
  FrameStream ours{-1};
  int theirs = -1;
};

// Four-byte little-endian length prefix, e.g. 258 gives {2, 1, 0, 0}.
Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// A body of exactly max_frame_len is accepted; the writer is joined only after the read because
// the socket buffers cannot take the whole frame until the reader drains them.
TEST(Frame, LimitIsInclusive) {
  Pair p;
  Bytes b = prefix(max_frame_len);
  b.resize(b.size() + max_frame_len, 7);
  auto t = p.send(b, false);
  auto body = p.ours.read_body();
  t.join();
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->size(), max_frame_len);
}

// A length of max_frame_len + 1 is refused from the prefix alone and the stream closes, so the
// next read reports end of stream instead of taking the five bytes behind it as a frame.
TEST(Frame, OversizeIsRefusedAndTheStreamCloses) {
  Pair p;
  Bytes b = prefix(max_frame_len + 1);
  // A body that looks like further frames must never be read as such.
  Bytes inner = prefix(1);
  inner.push_back(0);
  b.insert(b.end(), inner.begin(), inner.end());
  auto t = p.send(b, false);
  auto body = p.ours.read_body();
  t.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "IPC frame too large: 1048577 bytes (max 1048576)");
  EXPECT_TRUE(p.ours.closed());
  auto next = p.ours.read_body();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

// A stream ending with no bytes or inside the four-byte prefix reads as clean end of stream; one
// ending inside a body is an "early eof" error; a complete frame before the end still reads.
TEST(Frame, EndsAndCuts) {
  struct Case {
    Bytes bytes;
    std::string want;  // "eos", "early eof", or "ok"
  };
  Bytes cut_body = prefix(3);
  cut_body.push_back(1);
  cut_body.push_back(2);
  Bytes extra = prefix(1);
  extra.push_back(9);
  const std::vector<Case> cases = {
      {{}, "eos"}, {{0x05, 0x00}, "eos"}, {{1, 0, 0}, "eos"}, {cut_body, "early eof"}, {extra, "ok"}};
  for (const auto& c : cases) {
    Pair p;
    auto t = p.send(c.bytes, true);
    t.join();
    auto body = p.ours.read_body();
    if (c.want == "eos") {
      ASSERT_TRUE(body);
      EXPECT_FALSE(body->has_value());
    } else if (c.want == "ok") {
      ASSERT_TRUE(body && *body);
      EXPECT_EQ(**body, Bytes{9});
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), c.want);
    }
  }
}

TEST(Frame, DeadlinePasses) {
  Pair p;
  auto body = p.ours.read_body(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code(), "timeout");
}

TEST(Frame, DeadlineMidFrameClosesTheStream) {
  // Expiry between frames leaves the stream usable.
  {
    Pair p;
    auto idle = p.ours.read_body(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    ASSERT_FALSE(idle);
    EXPECT_FALSE(p.ours.closed());
    Bytes b = prefix(1);
    b.push_back(4);
    p.send(b, false).join();
    auto body = p.ours.read_body();
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, Bytes{4});
  }
  // Inside a length or a body it does not: the rest could not be framed.
  for (const Bytes& part : {Bytes{2, 0}, Bytes{3, 0, 0, 0, 1}}) {
    // {2, 0} stops inside the length; {3, 0, 0, 0, 1} gives a length of 3 but only one body byte.
    Pair p;
    p.send(part, false).join();
    auto body = p.ours.read_body(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code(), "timeout");
    EXPECT_TRUE(p.ours.closed());
  }
}

// Nobody reads `theirs`, so a max_frame_len write fills the buffers and can only end at the
// deadline, which is_deadline_expiry recognizes in the error.
TEST(Frame, WriteDeadlineWhenThePeerDoesNotRead) {
  Pair p;
  const Bytes big(max_frame_len, 1);  // more than the socket buffers hold
  auto w = p.ours.write_frame(big, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_deadline_expiry(w.error()));
}

TEST(Frame, WriterRefusesOversizeAndRoundTrips) {
  Pair p;
  Bytes big(max_frame_len + 1, 1);
  // Refused before any byte is sent, since the first frame the peer reads is {1, 2, 3}.
  auto w = p.ours.write_frame(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "IPC frame too large: 1048577 bytes (max 1048576)");
  ASSERT_TRUE(p.ours.write_frame(Bytes{1, 2, 3}));
  // `theirs` is set to -1 so Pair's destructor does not close it as well.
  FrameStream other(p.theirs);
  p.theirs = -1;
  auto body = other.read_body();
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, (Bytes{1, 2, 3}));
}

// Bytes read ahead stay with the connection through moves: the new owner
// reads them, the moved-from stream has none, and a self-move keeps them.
TEST(Frame, MovesCarryTheBytesReadAhead) {
  Pair p;
  Bytes two = prefix(2);
  two.insert(two.end(), {1, 2});
  Bytes three = prefix(3);
  three.insert(three.end(), {3, 4, 5});
  Bytes both = two;
  both.insert(both.end(), three.begin(), three.end());
  auto t = p.send(both, true);
  t.join();
  auto first = p.ours.read_body();  // reads both frames into the buffer
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Bytes{1, 2}));

  FrameStream moved(std::move(p.ours));
  EXPECT_TRUE(p.ours.closed());
  auto none = p.ours.read_body();
  EXPECT_TRUE(!none || !*none) << "the moved-from stream hands out nothing";
  // Moving a stream into itself through a reference must keep the buffered frame, which `assigned`
  // then reads.
  auto& self = moved;
  moved = std::move(self);
  FrameStream assigned{-1};
  assigned = std::move(moved);
  auto second = assigned.read_body();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (Bytes{3, 4, 5}));
}

}  // namespace
}  // namespace tosk_ipc
