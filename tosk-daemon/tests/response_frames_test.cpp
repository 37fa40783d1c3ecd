/*
 * Checks that the daemon's response builders emit length-prefixed IPC frames that decode back to
 * the intended response. unframe checks the 4-byte length prefix against the bytes after it and
 * decodes the body, and response_of then takes the response out of the frame. The cases cover an
 * ok answer, error answers, the exact frame size limit, and answers too big to frame. An answer
 * that is too big becomes an internal error under its own id, or, when even that will not fit, a
 * bad_frame answer under id "0".
 */
#include "tosk_daemon/ipc/response_frames.h"

#include <gtest/gtest.h>

#include "tosk_ipc/frame.h"

namespace tosk_daemon::ipc {
namespace {

using tosk_ipc::IpcFrame;
using tosk_ipc::IpcResponse;
using tosk_protocol::Bytes;
using tosk_protocol::CmdResponse;
using tosk_protocol::wire::WireEvent;
namespace resp = tosk_protocol::resp;

// Checks the prefix against what follows it and decodes the body.
IpcFrame unframe(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  // The first 4 bytes hold the body length, so a well-formed frame has at least 4 bytes and a
  // prefix equal to its size minus 4.
  EXPECT_EQ(tosk_ipc::frame_length(frame.data()), frame.size() - 4);
  auto f = tosk_ipc::decode_frame(tosk_protocol::ByteView(frame).subspan(4));
  EXPECT_TRUE(f) << f.error().message();
  // A decode failure has already failed the test; returning an empty frame lets the caller finish
  // without touching a bad value.
  return f ? std::move(*f) : IpcFrame{};
}

const IpcResponse& response_of(const IpcFrame& f) {
  // A static default is returned when the frame holds no response, so the caller gets a reference
  // that stays valid after the failure is recorded.
  static const IpcResponse none;
  const auto* r = f.get_if<IpcFrame::Response>();
  EXPECT_NE(r, nullptr);
  return r ? r->value : none;
}

TEST(ResponseFrames, OkCarriesTheResponseAlone) {
  const CmdResponse answer{resp::Whoami{"ann", "ab12cd", 5}};
  const IpcResponse r = response_of(unframe(make_ok_response("r4", answer)));
  EXPECT_EQ(r, IpcResponse::success("r4", answer));
  EXPECT_FALSE(r.error);
}

TEST(ResponseFrames, ErrorsCarryCodeAndMessageAlone) {
  struct Case {
    Bytes frame;
    std::string id, code, message;
  };
  const std::vector<Case> cases = {
      {make_error_response("r9", "timeout", "relay did not reply to whois"), "r9", "timeout",
       "relay did not reply to whois"},
      {make_error_response("r2", cmd::CmdErr::aborted("whois")), "r2", "relay_failed", "relay aborted whois"},
      {make_error_response("0", "bad_frame", "early eof"), "0", "bad_frame", "early eof"},
      {make_error_response("", "", ""), "", "", ""},
  };
  for (const auto& c : cases) {
    const IpcResponse r = response_of(unframe(c.frame));
    EXPECT_EQ(r.id, c.id);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.response);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message, c.message);
  }
}

TEST(ResponseFrames, FrameLimitIsInclusive) {
  // Body: frame tag, event tag, code "" and a 3-byte length before the text.
  constexpr std::size_t overhead = 6;
  const auto event_frame = [](std::size_t text) {
    return IpcFrame{IpcFrame::Event{WireEvent{WireEvent::System{{"", std::string(text, 'x')}}}}};
  };
  // The body is 6 bytes of overhead plus the text, so a text of max_frame_len - 6 makes a body of
  // exactly max_frame_len. That body must still frame, while one more byte must be refused, which
  // makes the limit inclusive.
  auto at_limit = frame_bytes(event_frame(tosk_ipc::max_frame_len - overhead));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), tosk_ipc::max_frame_len + 4);
  EXPECT_EQ(tosk_ipc::frame_length(at_limit->data()), tosk_ipc::max_frame_len);
  EXPECT_FALSE(frame_bytes(event_frame(tosk_ipc::max_frame_len - overhead + 1)));
}

TEST(ResponseFrames, UnframeableAnswersFallBackToInternal) {
  // A string as long as the whole frame limit cannot fit alongside any other bytes, so neither
  // answer below can be framed as built.
  const std::string huge(tosk_ipc::max_frame_len, 'n');
  const IpcResponse ok = response_of(unframe(make_ok_response("r3", CmdResponse{resp::IdCard{huge, "00"}})));
  EXPECT_EQ(ok, IpcResponse::failure("r3", "internal", "internal serialization error"));
  const IpcResponse err = response_of(unframe(make_error_response("r5", "boom", huge)));
  EXPECT_EQ(err, IpcResponse::failure("r5", "internal", "internal error"));
  // Not even the fallback fits under the request's own id: the answer goes
  // under the id of an unread request, so the client is never left waiting.
  const std::string long_id(tosk_ipc::max_frame_len - 4, 'i');
  // Both a huge id and an id of max_frame_len - 4 bytes leave no room even for the short fallback,
  // so all three calls give this same answer under id "0".
  const IpcResponse unread = IpcResponse::failure("0", "bad_frame", "request id too long to answer");
  EXPECT_EQ(response_of(unframe(make_error_response(huge, "boom", "x"))), unread);
  EXPECT_EQ(response_of(unframe(make_error_response(long_id, "boom", "x"))), unread);
  EXPECT_EQ(response_of(unframe(make_ok_response(long_id, CmdResponse{resp::Detached{true}}))), unread);
}

}  // namespace
}  // namespace tosk_daemon::ipc
