/*
 * Pins the IPC envelope codec: request ids minted from a per-connection counter, the exact bytes
 * of two response frames, round trips of response, event and record frames and of a request, and
 * the message, code and context chain that decoding a bad body yields.
 */
#include "tosk_ipc/envelope.h"

#include <gtest/gtest.h>

#include "test_inputs.h"

namespace tosk_ipc {
namespace {

using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;
using tosk_protocol::EventRecord;
using tosk_protocol::wire::WireEvent;
namespace resp = tosk_protocol::resp;
namespace payloads = tosk_protocol::wire::payloads;

using tosk_test::system_event;

// Each call bumps the counter it is handed and returns "r" plus the new value, so separate
// counters each start at r1; from 18446744073709551614 the next id is the full uint64 maximum.
TEST(RequestIds, CountPerConnection) {
  std::uint64_t first = 0;
  EXPECT_EQ(mint_id(first), "r1");
  EXPECT_EQ(mint_id(first), "r2");
  EXPECT_EQ(mint_id(first), "r3");
  std::uint64_t second = 0;
  EXPECT_EQ(mint_id(second), "r1");
  std::uint64_t late = 18446744073709551614u;
  EXPECT_EQ(mint_id(late), "r18446744073709551615");
}

TEST(Envelope, ResponseBytesArePinned) {
  const IpcFrame ok{IpcFrame::Response{IpcResponse::success("r1", CmdResponse{resp::Subscribed{}})}};
  // Response tag, id "r1", ok, response present (subscribed: true), no error.
  EXPECT_EQ(encode_frame(ok), (Bytes{0, 2, 'r', '1', 1, 1, 0, 1, 0}));
  const IpcFrame bad{IpcFrame::Response{IpcResponse::failure("0", "bad_frame", "early eof")}};
  // Failure bytes: tag 0, id length 1 and '0', ok 0, response absent 0, error present 1, then the
  // code and the message, each as its byte count 9 followed by its bytes.
  Bytes want{0, 1, '0', 0, 0, 1, 9};
  for (char c : std::string("bad_frame")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(9);
  for (char c : std::string("early eof")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(encode_frame(bad), want);
}

TEST(Envelope, FramesRoundTrip) {
  const std::vector<IpcFrame> frames = {
      IpcFrame{IpcFrame::Response{IpcResponse::success("r7", CmdResponse{resp::Whoami{"ann", "ab12", 42}})}},
      IpcFrame{IpcFrame::Response{IpcResponse::failure("r8", "timeout", "relay did not reply to whois")}},
      // Readers decide by `ok`; a response carrying both options still reads back as written.
      IpcFrame{IpcFrame::Response{IpcResponse{"r9", false, CmdResponse{resp::Logout{true}},
                                              IpcError{"x", "y"}}}},
      IpcFrame{IpcFrame::Event{system_event("hello")}},
      IpcFrame{IpcFrame::Record{EventRecord::local(system_event("stored"), 1700000000000)}},
  };
  for (const auto& f : frames) {
    auto back = decode_frame(encode_frame(f));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, f);
  }
}

// Decoding stops once the request value is complete, so a byte after it does not make the body
// fail.
TEST(Envelope, RequestRoundTripAndTrailingBytes) {
  const IpcRequest req{"r2", tosk_protocol::cmd::Cmd{tosk_protocol::cmd::Whois{"bob"}}};
  Bytes body = encode_request(req);
  body.push_back(0xff);  // ignored after the value
  auto back = decode_request(body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, req);
}

TEST(Envelope, BadBodiesAreRefused) {
  struct Case {
    Bytes body;
    std::string want;
  };
  // Cases in order: empty body, a tag 3 that names no frame kind, a tag varint too long to end, ok
  // byte 2, response option 2, error option 2, and an id claiming 5 bytes with one present.
  const std::vector<Case> cases = {
      {{}, "deserialize ipc frame: Hit the end of buffer, expected more data"},
      {{3}, "deserialize ipc frame: Failed to decode a value of the expected type"},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, "deserialize ipc frame: Found a varint that didn't terminate within its maximum length"},
      {{0, 1, 'a', 2, 0, 0}, "deserialize ipc frame: Found a bool that wasn't 0 or 1"},
      {{0, 1, 'a', 1, 2, 0}, "deserialize ipc frame: Found an Option discriminant that wasn't 0 or 1"},
      {{0, 1, 'a', 0, 0, 2}, "deserialize ipc frame: Found an Option discriminant that wasn't 0 or 1"},
      {{0, 5, 'a'}, "deserialize ipc frame: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.body);
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
    // Whatever the cause, the error carries code bad_frame and its outermost context names what
    // was being decoded, which differs for requests.
    EXPECT_EQ(f.error().code(), "bad_frame");
    EXPECT_EQ(f.error().chain().back(), "deserialize ipc frame");
  }
  auto r = decode_request(Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "deserialize ipc request");
}

}  // namespace
}  // namespace tosk_ipc
