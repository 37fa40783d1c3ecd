// The byte level of local connections: binding, frame reading and the writer.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tosk_daemon/ipc/connection_io.h"
#include "tosk_daemon/ipc/listener.h"
#include "tosk_ipc/connect.h"
#include "tosk_ipc/frame.h"

namespace tosk_daemon::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tosk_protocol::Bytes;
namespace fs = std::filesystem;

Bytes frame_of(std::uint32_t len, std::size_t actual, std::uint8_t fill = 1) {
  Bytes b = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
             static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  b.resize(4 + actual, fill);
  return b;
}

// The client end writes `bytes` (from a thread, so large writes cannot block
// the test) and then closes its write side.
struct Peer {
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~Peer() {
    if (writer.joinable()) writer.join();
    if (client >= 0) ::close(client);
  }
  void send(Bytes bytes) {
    writer = std::thread([this, b = std::move(bytes)] {
      std::size_t off = 0;
      while (off < b.size()) {
        const ssize_t n = ::write(client, b.data() + off, b.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    });
  }
  int server, client;
  std::thread writer;
};

std::vector<ReadOutcome> read_all(Bytes input) {
  asio::io_context io;
  Peer p;
  p.send(std::move(input));
  std::vector<ReadOutcome> out;
  auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
  asio::co_spawn(io, [](std::shared_ptr<ConnectionIo> c, std::vector<ReadOutcome>* out) -> rt::Task<void> {
    for (;;) {
      auto r = co_await c->read_frame();
      out->push_back(r);
      if (r.kind != ReadOutcome::Kind::body) co_return;
    }
  }(conn, &out), asio::detached);
  io.run_for(5s);
  return out;
}

TEST(ConnectionIo, ReadsFramesUpToTheLimit) {
  Bytes in = frame_of(3, 3, 7);
  Bytes big = frame_of(tosk_ipc::max_frame_len, tosk_ipc::max_frame_len);
  in.insert(in.end(), big.begin(), big.end());
  in.push_back(0);  // two bytes of a next length, then the end
  in.push_back(0);
  auto out = read_all(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].body, (Bytes{7, 7, 7}));
  EXPECT_EQ(out[1].body.size(), tosk_ipc::max_frame_len);
  EXPECT_EQ(out[2].kind, ReadOutcome::Kind::end);
}

TEST(ConnectionIo, OversizeIsFatalAndItsBodyIsNeverRead) {
  Bytes in = frame_of(tosk_ipc::max_frame_len + 1, 0);
  Bytes inner = frame_of(1, 1);  // would look like a request if read
  in.insert(in.end(), inner.begin(), inner.end());
  auto out = read_all(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, ReadOutcome::Kind::failure);
  EXPECT_TRUE(out[0].fatal);
  EXPECT_EQ(out[0].failure, "IPC frame too large: 1048577 bytes (max 1048576)");
}

TEST(ConnectionIo, CutBodyIsEarlyEof) {
  auto out = read_all(frame_of(10, 4));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].failure, "early eof");
}

TEST(ConnectionIo, AClientThatNeverPausesStillLetsOtherTasksRun) {
  // 100 KB of frames, all waiting in the socket before the first read: more
  // than a dozen buffer fills that need no waiting at all.
  constexpr int count = 20'000;
  asio::io_context io(1);
  Peer p;
  Bytes in;
  for (int i = 0; i < count; ++i) {
    const Bytes f = frame_of(1, 1, 7);
    in.insert(in.end(), f.begin(), f.end());
  }
  ASSERT_EQ(::write(p.client, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ::shutdown(p.client, SHUT_WR);
  auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
  int frames = 0, frames_when_other_ran = -1;
  asio::co_spawn(io, [](std::shared_ptr<ConnectionIo> c, int* frames) -> rt::Task<void> {
    for (;;) {
      auto r = co_await c->read_frame();
      if (r.kind != ReadOutcome::Kind::body) co_return;
      ++*frames;
    }
  }(conn, &frames), asio::detached);
  asio::post(io, [&] { frames_when_other_ran = frames; });
  io.run_for(5s);
  EXPECT_EQ(frames, count);
  EXPECT_GE(frames_when_other_ran, 0);
  EXPECT_LT(frames_when_other_ran, count) << "the reader never let the other task in";
}

rt::Task<void> send_numbered(FrameSender s, int count) {
  for (int i = 1; i <= count; ++i) {
    Bytes frame(1, static_cast<std::uint8_t>(i));
    co_await s.send(std::move(frame));
  }
}

TEST(ConnectionIo, WriterKeepsOrderAndDrainsAfterTheLastSender) {
  asio::io_context io;
  Peer p;
  auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
  asio::co_spawn(io, conn->run_writer(), asio::detached);
  asio::co_spawn(io, send_numbered(conn->sender(), 100), asio::detached);
  conn->drop_own_sender();
  io.run_for(5s);
  Bytes got(200);
  std::size_t n = 0;
  for (;;) {
    const ssize_t k = ::read(p.client, got.data() + n, got.size() - n);
    if (k <= 0) break;
    n += static_cast<std::size_t>(k);
  }
  ASSERT_EQ(n, 100u) << "the writer shut its side after the last frame";
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], i + 1);
}

// A frame from sender `who`: its sequence number, then `len` bytes of a fill
// derived from both, so a frame cut or mixed with another is caught.
Bytes tagged_frame(std::uint8_t who, std::uint32_t seq, std::size_t len) {
  Bytes body = {who, static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)};
  body.resize(3 + len, static_cast<std::uint8_t>(who * 31 + seq));
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes f = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Some frames are far larger than the socket buffer, so they are written in
// parts while the others queue.
std::size_t frame_len(std::uint32_t seq) { return seq % 9 == 0 ? 300'000 : 1 + seq % 61; }

rt::Task<void> send_tagged(FrameSender s, std::uint8_t who, std::uint32_t count) {
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    Bytes f = tagged_frame(who, seq, frame_len(seq));
    const bool sent = co_await s.send(std::move(f));
    if (!sent) co_return;
  }
}

TEST(ConnectionIo, SendersOnManyThreadsKeepTheirOrderAndWholeFrames) {
  constexpr std::uint8_t senders = 4;
  constexpr std::uint32_t per_sender = 150;
  asio::io_context io(4);
  Peer p;
  tosk_ipc::FrameStream client(p.client);
  p.client = -1;  // the stream owns it now
  {
    auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
    // The writer keeps the connection alive; producers run wherever the pool
    // puts them, not on one strand.
    auto writer = [](std::shared_ptr<ConnectionIo> c) -> rt::Task<void> { co_await c->run_writer(); };
    asio::co_spawn(io, writer(conn), asio::detached);
    for (std::uint8_t who = 0; who < senders; ++who) {
      asio::co_spawn(io, send_tagged(conn->sender(), who, per_sender), asio::detached);
    }
    conn->drop_own_sender();
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<std::uint32_t> next(senders, 0);
  [&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto body = client.read_body(deadline);
      ASSERT_TRUE(body) << body.error().message();
      if (!*body) return;  // the writer shut its side after the last frame
      const Bytes& b = **body;
      ASSERT_GE(b.size(), 3u);
      const std::uint8_t who = b[0];
      ASSERT_LT(who, senders);
      const std::uint32_t seq = b[1] | (static_cast<std::uint32_t>(b[2]) << 8);
      ASSERT_EQ(seq, next[who]) << "sender " << int(who) << " out of order";
      const Bytes want = tagged_frame(who, seq, frame_len(seq));
      ASSERT_TRUE(std::equal(b.begin(), b.end(), want.begin() + 4, want.end())) << "frame cut or mixed";
      ++next[who];
    }
  }();
  client.close();  // after a failure, lets the writer and the pool end
  for (auto& t : threads) t.join();
  EXPECT_EQ(next, std::vector<std::uint32_t>(senders, per_sender));
}

TEST(ConnectionIo, SendsFailOnceTheClientIsGone) {
  asio::io_context io;
  Peer p;
  ::close(p.client);
  p.client = -1;
  auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
  bool writer_ended = false, sender_ended = false;
  int accepted = 0;
  asio::co_spawn(io, conn->run_writer(), [&](std::exception_ptr) { writer_ended = true; });
  asio::co_spawn(io, [](FrameSender s, int* accepted) -> rt::Task<void> {
    // The broken socket is found by the first write; later sends then fail
    // instead of piling up, and a send waiting for room is let go.
    for (int i = 0; i < 1000; ++i) {
      Bytes frame{1, 0, 0, 0, 7};
      const bool sent = co_await s.send(std::move(frame));
      if (!sent) co_return;
      ++*accepted;
    }
  }(conn->sender(), &accepted), [&](std::exception_ptr) { sender_ended = true; });
  conn->drop_own_sender();
  io.run_for(5s);
  EXPECT_TRUE(writer_ended);
  EXPECT_TRUE(sender_ended);
  EXPECT_LE(accepted, static_cast<int>(writer_channel_frames) + 2);
}

TEST(ConnectionIo, SendersThatOutliveTheConnectionNeverTouchItsSocket) {
  asio::io_context io;
  Peer p;
  std::optional<FrameSender> tx;
  {
    ConnectionIo conn(io.get_executor(), p.server);
    tx = conn.sender();
  }
  // The descriptor number may already name another file.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  bool sent = true;
  asio::co_spawn(io, [](FrameSender s, bool* sent) -> rt::Task<void> {
    Bytes frame{1, 0, 0, 0, 7};
    *sent = co_await s.send(std::move(frame));
  }(*tx, &sent), asio::detached);
  io.run_for(5s);
  EXPECT_FALSE(sent);
  char byte;
  EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), -1) << "nothing reached the reused descriptor";
  EXPECT_EQ(::recv(p.client, &byte, 1, MSG_DONTWAIT), 0) << "the closed connection got nothing";
  ::close(fds[0]);
  ::close(fds[1]);
}

// A send that waited for room and was cancelled gives its place in the
// count back: once everything queued is written, a frame goes straight to the
// socket again. Run on one thread, so the writer cannot have run when the
// send returns.
TEST(ConnectionIo, ACancelledSendLeavesTheDirectPathOpen) {
  asio::io_context io(1);
  Peer p;
  auto conn = std::make_shared<ConnectionIo>(io.get_executor(), p.server);
  asio::co_spawn(io, conn->run_writer(), asio::detached);
  auto tx = conn->sender();
  // A frame larger than the socket buffer keeps the writer busy; the channel
  // then fills while the client reads nothing.
  constexpr int smalls = 200;
  const std::size_t total = 1'000'004 + smalls * 5;
  int sent = 0;
  asio::co_spawn(io, [](FrameSender s, int* sent) -> rt::Task<void> {
    Bytes big = frame_of(1'000'000, 1'000'000);
    co_await s.send(std::move(big));
    for (int i = 0; i < smalls; ++i) {
      Bytes small = frame_of(1, 1);
      co_await s.send(std::move(small));
      ++*sent;
    }
  }(tx, &sent), asio::detached);
  io.poll();
  ASSERT_LT(sent, smalls) << "the sends should wait for room";
  // Another send waits for room too and is cancelled: its frame never
  // reaches the channel.
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled_result;
  asio::co_spawn(io, [](FrameSender s) -> rt::Task<bool> {
    Bytes f = frame_of(1, 1);
    co_return co_await s.send(std::move(f));
  }(tx), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool ok) { cancelled_result = ok; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_EQ(cancelled_result, false);

  // The client reads everything that was queued.
  std::atomic<bool> drained{false};
  std::thread reader([&] {
    Bytes buf(65536);
    std::size_t got = 0;
    while (got < total) {
      const ssize_t k = ::read(p.client, buf.data(), buf.size());
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    drained = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!drained && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  if (!drained) ::shutdown(p.client, SHUT_RDWR);  // lets the reader go
  reader.join();
  ASSERT_TRUE(drained.load());
  io.poll();

  bool direct = false;
  asio::co_spawn(io, [](FrameSender s, int client, bool* direct) -> rt::Task<void> {
    Bytes f = frame_of(1, 1, 9);
    co_await s.send(std::move(f));
    std::uint8_t b[5];
    *direct = ::recv(client, b, sizeof b, MSG_DONTWAIT) == 5;
  }(tx, p.client, &direct), asio::detached);
  io.poll();
  EXPECT_TRUE(direct) << "the frame waited for the writer although nothing was queued";
}

class Bind : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tosk-bind-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "d.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(Bind, PrivateSocketRefusesASecondDaemonAndReplacesStaleSockets) {
  asio::io_context io;
  {
    auto l = ipc::bind(io.get_executor(), path_);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = ipc::bind(io.get_executor(), path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another tosk daemon is already running on " + path_ +
                                            " (use `tosk shutdown` to stop it first)");
  }
  // The listener is gone but its file stays: stale, so it is replaced.
  ASSERT_TRUE(fs::exists(path_));
  auto l = ipc::bind(io.get_executor(), path_);
  ASSERT_TRUE(l);
  ASSERT_TRUE(cleanup_socket(l->file()));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(cleanup_socket(l->file())) << "a missing file is not an error";
}

TEST_F(Bind, AnythingButASocketInTheWayIsLeftAndRefused) {
  const fs::path elsewhere = dir_ / "target";
  { std::ofstream(elsewhere) << "keep"; }
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p, const fs::path&) { std::ofstream(p) << "user data"; }},
      {"folder", [](const std::string& p, const fs::path&) { fs::create_directory(p); }},
      {"symlink", [](const std::string& p, const fs::path& t) { fs::create_symlink(t, p); }},
      {"fifo", [](const std::string& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    c.make(path_, elsewhere);
    auto l = ipc::bind(io.get_executor(), path_);
    ASSERT_FALSE(l) << c.what;
    EXPECT_EQ(l.error().message(), "refusing to replace " + path_ +
                                       ": it is not a socket (move it away or set TOSK_SOCKET to another path)")
        << c.what;
    EXPECT_TRUE(fs::symlink_status(path_).type() != fs::file_type::not_found) << c.what << " was removed";
    fs::remove(path_);
  }
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(Bind, CleanupLeavesASocketBoundLaterByAnotherDaemon) {
  asio::io_context io;
  auto first = ipc::bind(io.get_executor(), path_);
  ASSERT_TRUE(first);
  // Someone removes the first daemon's file; a second daemon binds there.
  ASSERT_TRUE(fs::remove(path_));
  auto second = ipc::bind(io.get_executor(), path_);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(cleanup_socket(first->file()));
  ASSERT_TRUE(fs::exists(path_)) << "the first daemon's shutdown took the second one's socket";
  auto fd = tosk_ipc::connect_unix(path_);
  ASSERT_TRUE(fd) << "the second daemon is unreachable";
  ::close(*fd);
  ASSERT_TRUE(cleanup_socket(second->file()));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Bind, AbstractNames) {
  asio::io_context io;
  const std::string name = std::string(1, '\0') + "tosk-test-" + std::to_string(::getpid());
  auto l = ipc::bind(io.get_executor(), name);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_FALSE(ipc::bind(io.get_executor(), name));
  EXPECT_TRUE(cleanup_socket(l->file()));
}

}  // namespace
}  // namespace tosk_daemon::ipc
