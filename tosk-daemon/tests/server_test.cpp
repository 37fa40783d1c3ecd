// The local socket server end to end in this process: framing failures, the
// stream commands, sinks, the caller context and the consent pre-check.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_fixture.h"
#include "tosk_ipc/frame.h"

namespace tosk_test {
namespace {

namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_ipc::IpcFrame;
using tosk_ipc::IpcResponse;
using tosk_protocol::Bytes;
using tosk_protocol::wire::WireEvent;

// Builds an informational system event whose code is the only varying part, so tests can publish
// events that can be told apart and compare what arrives by plain equality.
WireEvent notice(std::string code) {
  return WireEvent::System{tosk_protocol::wire::payloads::SystemNotice::info(code, "m")};
}

// Counts the entries of /proc/self/fd. The daemon runs in this process, so its sockets are counted
// too. Only the difference between two counts taken this same way is used.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A bare four-byte length header written by the ipc library's own encoder, so its byte order is
// the server's. Tests send it alone or follow it with a body that does not match the length.
Bytes length_prefix(std::uint32_t len) {
  Bytes b(4);
  tosk_ipc::store_frame_length(b.data(), len);
  return b;
}

// Framing failures are answered with id "0" rather than a request's id, and not ok, with code
// bad_frame and the exact message given.
void expect_bad_frame(const std::optional<IpcResponse>& r, const std::string& message) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "0");
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, "bad_frame");
  EXPECT_EQ(r->error->message, message);
}

TEST(SocketServer, OversizedLengthIsRefusedAndTheConnectionCloses) {
  ServerWorld w;
  RawClient cl(w);
  // One byte past the 1048576-byte maximum that the expected message names. No body follows this
  // header.
  cl.write_raw(length_prefix(1048577));
  // What follows the refused length must never be read as frames.
  cl.write_raw(tosk_ipc::encode_request({"r1", c::Status{}}));
  expect_bad_frame(cl.next_response(), "IPC frame too large: 1048577 bytes (max 1048576)");
  // No frame and no timeout means the stream ended. The server answered once and closed, and never
  // read the valid request written after the header as a frame.
  EXPECT_FALSE(cl.next_frame());
  EXPECT_FALSE(cl.timed_out) << "the connection stayed open";
}

TEST(SocketServer, UndecodableBodyIsAnsweredAndTheConnectionServesOn) {
  ServerWorld w;
  RawClient cl(w);
  // Decoding these bytes fails, but the length header matches them exactly. The frame boundary
  // therefore holds, and the connection can serve on after the error.
  const Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Bytes frame = length_prefix(static_cast<std::uint32_t>(garbage.size()));
  frame.insert(frame.end(), garbage.begin(), garbage.end());
  cl.write_raw(frame);
  expect_bad_frame(cl.next_response(), "deserialize ipc request");
  // A zero length is a complete, empty frame. It is refused like the bytes above, not taken as the
  // end of the stream.
  cl.write_raw(length_prefix(0));
  expect_bad_frame(cl.next_response(), "deserialize ipc request");
  auto r = cl.call(c::Status{});
  EXPECT_TRUE(r.ok);
}

TEST(SocketServer, BodyCutShortIsAnsweredBeforeTheEnd) {
  ServerWorld w;
  RawClient cl(w);
  // The header promises 10 bytes but only 3 arrive before the write side is shut. The server
  // reports early eof and then closes.
  cl.write_raw(length_prefix(10));
  cl.write_raw(Bytes{1, 2, 3});
  ::shutdown(cl.fd(), SHUT_WR);
  expect_bad_frame(cl.next_response(), "early eof");
  EXPECT_FALSE(cl.next_frame());
  EXPECT_FALSE(cl.timed_out);
}

TEST(SocketServer, PartialLengthOrNothingEndsQuietly) {
  ServerWorld w;
  // Zero to three bytes are fewer than the four-byte header. The server sends no answer and just
  // ends the connection, so next_frame returns nothing without a timeout.
  for (std::size_t n : {0u, 1u, 2u, 3u}) {
    RawClient cl(w);
    cl.write_raw(Bytes(n, 0x01));
    ::shutdown(cl.fd(), SHUT_WR);
    EXPECT_FALSE(cl.next_frame()) << n;
    EXPECT_FALSE(cl.timed_out) << n;
  }
}

TEST(SocketServer, HelloSetsReplacesAndClearsTheLabel) {
  ServerWorld w;
  RawClient cl(w);
  // The label goes "bot", then "other", then none on one connection. Each answer echoes the label
  // now held, which shows that a second Hello replaces the label and a labelless one clears it.
  for (const auto& label : {std::optional<std::string>("bot"), std::optional<std::string>("other"),
                            std::optional<std::string>()}) {
    auto r = cl.call(c::Hello{label, "tosk", "0.42.28"});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.response);
    const auto* hello = r.response->get_if<resp::Hello>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->agent_label, label);
  }
}

TEST(SocketServer, RequestIdsAreCopiedAndOrderIsKept) {
  ServerWorld w;
  RawClient cl(w);
  std::vector<std::string> ids;
  // All five requests are written before any answer is read. The answers must then come back in
  // the same order, each echoing its request's id.
  for (int i = 0; i < 5; ++i) ids.push_back(cl.request(c::Whoami{}));
  for (const auto& id : ids) {
    auto r = cl.next_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_TRUE(r->ok);
  }
}

TEST(SocketServer, SubscribeDeliversOnlyLaterEventsOnce) {
  ServerWorld w;
  RawClient cl(w);
  // Published before any sink exists, so it must never reach this client.
  w.state().publish_own(notice("before"));
  auto first = cl.call(c::Subscribe{});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(*first.response, tosk_protocol::CmdResponse(resp::Subscribed{true}));
  auto second = cl.call(c::Attach{true});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(*second.response, tosk_protocol::CmdResponse(resp::AttachResult{true, false, std::nullopt}));
  w.state().publish_own(notice("after"));
  auto f = cl.next_frame();
  ASSERT_TRUE(f);
  const auto* ev = f->get_if<IpcFrame::Event>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->value, notice("after"));
  // One sink only: nothing else arrives.
  EXPECT_FALSE(cl.next_frame(200ms));
  EXPECT_TRUE(cl.timed_out);
}

// A client that subscribed and then signs in learns the verdict from the
// events after its answer: the status change the request published must
// reach it first, or an older verdict still on its way reads as the answer.
// Either sink, events or records.
TEST(SocketServer, WhatARequestPublishedReachesASubscriberBeforeItsAnswer) {
  // Each sink kind gets a fresh world and connection, so what one sink does cannot leak into the
  // other's check.
  for (const c::Cmd& sink : {c::Cmd(c::Subscribe{}), c::Cmd(c::AttachRecords{})}) {
    SCOPED_TRACE(sink.name());
    ServerWorld w;
    RawClient cl(w);
    ASSERT_TRUE(cl.call(sink).ok);
    // Forty rounds alternate sign-in and sign-out. Each round reads frames up to its own answer
    // and keeps the last sign-in event seen before it.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      const bool login = round % 2 == 0;
      const std::string id = login ? cl.request(c::Login{"alice", "tok"}) : cl.request(c::Logout{});
      std::optional<WireEvent::Auth> seen;
      for (;;) {
        auto f = cl.next_frame();
        ASSERT_TRUE(f);
        if (const auto* r = f->get_if<IpcFrame::Response>()) {
          EXPECT_EQ(r->value.id, id);
          EXPECT_TRUE(r->value.ok);
          break;
        }
        const auto* ev = f->get_if<IpcFrame::Event>();
        const auto* rec = f->get_if<IpcFrame::Record>();
        ASSERT_TRUE(ev || rec);
        // A Record frame carries the event inside it. Both frame kinds are reduced to the plain
        // event here.
        const WireEvent& event = ev ? ev->value : rec->value.event;
        if (const auto* auth = event.get_if<WireEvent::Auth>()) seen = *auth;
      }
      ASSERT_TRUE(seen) << "the answer overtook the sign-in event";
      // No relay is connected, so the state is never authenticated. Only a sign-out leaves an
      // error behind; a sign-in leaves none.
      EXPECT_FALSE(seen->value.authenticated);
      EXPECT_EQ(seen->value.auth_error.has_value(), !login);
    }
  }
}

TEST(SocketServer, AttachRecordsReplacesTheEventSink) {
  ServerWorld w;
  RawClient cl(w);
  ASSERT_TRUE(cl.call(c::Subscribe{}).ok);
  ASSERT_TRUE(cl.call(c::AttachRecords{}).ok);
  // A later subscribe keeps the record sink and still says subscribed.
  auto again = cl.call(c::Subscribe{});
  EXPECT_EQ(*again.response, tosk_protocol::CmdResponse(resp::Subscribed{true}));
  w.state().publish_own(notice("rec"));
  auto f = cl.next_frame();
  ASSERT_TRUE(f);
  const auto* rec = f->get_if<IpcFrame::Record>();
  ASSERT_TRUE(rec) << "expected a record frame";
  EXPECT_EQ(rec->value.event, notice("rec"));
  // Events published by the daemon itself are stamped as coming from the local transport.
  EXPECT_EQ(rec->value.prov.transport, "local");
  EXPECT_FALSE(cl.next_frame(200ms));
}

TEST(SocketServer, DetachStopsEventsAndWorksWithoutASink) {
  ServerWorld w;
  RawClient cl(w);
  // Detach succeeds even when no sink was attached.
  EXPECT_EQ(*cl.call(c::Detach{}).response, tosk_protocol::CmdResponse(resp::Detached{true}));
  ASSERT_TRUE(cl.call(c::Subscribe{}).ok);
  ASSERT_TRUE(cl.call(c::Detach{}).ok);
  w.state().publish_own(notice("gone"));
  // After Subscribe and then Detach, a newly published event reaches nobody, which the timeout
  // shows.
  EXPECT_FALSE(cl.next_frame(200ms));
  EXPECT_TRUE(cl.timed_out);
}

TEST(SocketServer, StatusOfAFreshDaemon) {
  ServerWorld w;
  RawClient cl(w);
  auto r = cl.call(c::Status{});
  ASSERT_TRUE(r.ok);
  const auto* s = r.response->get_if<resp::Status>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value.nick, "anon");
  EXPECT_EQ(s->value.relay, "down");
  EXPECT_FALSE(s->value.authenticated);
  EXPECT_FALSE(s->value.auth_error);
  EXPECT_FALSE(s->value.flux);
}

TEST(SocketServer, AgentsMeetTheBuiltinPolicy) {
  ServerWorld w;
  RawClient cl(w);
  // No policy file is written, so this labelled caller meets the built-in defaults. The test
  // checks that they deny the admin capability that Shutdown needs.
  ASSERT_TRUE(cl.call(c::Hello{"helper", "tosk", "0.42.28"}).ok);
  auto r = cl.call(c::Shutdown{});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error->code, "policy_denied");
  EXPECT_EQ(r.error->message,
            "agent 'helper' is not permitted to do this (capability admin denied by built-in defaults)");
  EXPECT_FALSE(w.state().shutdown.fired());
}

TEST(SocketServer, UnlabelledShutdownFiresTheSignal) {
  ServerWorld w;
  RawClient cl(w);
  // A connection that never sent Hello has no label and passes as a human, so the signal fires.
  auto r = cl.call(c::Shutdown{});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.response, tosk_protocol::CmdResponse(resp::ShuttingDown{true}));
  EXPECT_TRUE(w.state().shutdown.fired());
}

// Requests that fail inside the daemon (an inbox whose cursor file is a
// folder) are each answered, and every connection is freed once its client
// goes: the daemon's descriptor count comes back.
TEST(SocketServer, FailingRequestsAreAnsweredAndTheirConnectionsFreed) {
  ServerWorld w;
  // Turning cursors.dat into a folder makes the inbox's reads of that file fail.
  std::filesystem::create_directories(w.home().tosk_home() / "inbox" / "_anon" / "cursors.dat" / "x");
  const tosk_protocol::cmd::Cmd cmds[] = {c::InboxList{}, c::Recv{}, c::Recv{.wait_ms = 50}, c::InboxAck{.through_seq = 1}};
  {
    RawClient cl(w);
    for (const auto& cmd : cmds) {
      const auto id = cl.request(cmd);
      auto r = cl.next_response();
      ASSERT_TRUE(r) << cmd.name() << (cl.timed_out ? ": no answer in 5 s" : ": connection closed");
      EXPECT_EQ(r->id, id);
    }
  }
  // Taken after the first client's block has ended, as the baseline for the 40 connections that
  // follow.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 40; ++i) {
    RawClient cl(w);
    (void)cl.request(c::InboxList{});
    ASSERT_TRUE(cl.next_response()) << "call " << i;
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Connection tasks end asynchronously after their clients close. The count is polled for up to 5
  // s, with a slack of two descriptors.
  while (open_descriptors() > before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(open_descriptors(), before + 2);
}

TEST(SocketServer, AnotherUsersConnectionIsClosedUnserved) {
  // Pretend the daemon belongs to someone else: this process is then the
  // foreign peer.
  tosk_daemon::server::ServerOptions opts;
  // An expected uid that differs from this process's effective uid. Every peer check on this
  // socket therefore fails.
  opts.expected_uid = ::geteuid() + 1;
  ServerWorld w(std::nullopt, opts);
  RawClient cl(w);
  ASSERT_TRUE(cl.connected());
  // The write may fail once the server has closed the socket. What matters is that the read then
  // finds end of stream, not a timeout.
  cl.try_request(c::Status{});  // the server may have closed it already
  EXPECT_FALSE(cl.next_frame());
  EXPECT_FALSE(cl.timed_out) << "the connection was left open";
}

}  // namespace
}  // namespace tosk_test
