/*
 * Checks the framing layer between envelopes and the relay. frame_client_envelope encodes a
 * ClientEnvelope and puts an algorithm byte in front of it: short payloads go raw under 00, and
 * chat text is compressed under compress::tag_tokens. read_server_frame reverses this for
 * ServerMsg. Both directions refuse oversized input with a "too_large" error. Read failures carry
 * a code and a message that starts with the layer that failed, unframe or decode.
 */
#include "tosk_protocol/signaling/relay_frame.h"

#include <gtest/gtest.h>

#include "tosk_protocol/compress.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::signaling {
namespace {

using tosk_protocol::testing::from_hex;

TEST(FrameClientEnvelope, ShortBinaryTravelsRaw) {
  auto f = frame_client_envelope(ClientEnvelope{OpId{7}, client::Whois{"bob"}});
  ASSERT_TRUE(f.has_value());
  // The leading 00 marks a raw frame; what follows is the plain encode of the envelope, ending
  // with the nick bob as 03626f62.
  EXPECT_EQ(hex::encode(*f), "00" "01070303626f62");
}

TEST(FrameClientEnvelope, ChatTextIsCompressedAndComesBack) {
  const ClientEnvelope env{OpId{9}, client::ThreadLobbySay{3, "what is the plan for the rest of the day"}};
  auto f = frame_client_envelope(env);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->front(), compress::tag_tokens);
  // Compression must actually pay off: the whole frame, tag byte included, is smaller than the
  // plain encoding.
  EXPECT_LT(f->size(), encode(env).size());
  // unframe strips the tag and expands the tokens, so the result must decode back to the exact
  // envelope.
  auto payload = compress::unframe(*f);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(decode<ClientEnvelope>(*payload), env);
}

TEST(FrameClientEnvelope, RefusesWhatNoReceiverWouldTake) {
  // Framing must fail loudly rather than hand the relay a message it drops.
  client::BbsPost post{"s", std::string(compress::max_payload_bytes, 'q')};
  auto f = frame_client_envelope(ClientEnvelope{OpId{1}, post});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), "too_large");
  EXPECT_EQ(f.error().message(), "frame ClientMsg: payload exceeds max frame bytes");

  // Shrunk to exactly the limit, it goes.
  const std::size_t overhead = encode(ClientEnvelope{OpId{1}, post}).size() - compress::max_payload_bytes;
  post.text.resize(compress::max_payload_bytes - overhead);
  const ClientEnvelope fits{OpId{1}, post};
  ASSERT_EQ(encode(fits).size(), compress::max_payload_bytes);
  auto ok = frame_client_envelope(fits);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(decode<ClientEnvelope>(*compress::unframe(*ok)), fits);
}

TEST(ReadServerFrame, RawAndCompressedFrames) {
  // Tag 00, then OpResult (variant index 2) with op 7 and an absent error byte 00.
  EXPECT_EQ(read_server_frame(from_hex("00" "020700")), ServerMsg(server::OpResult{OpId{7}, std::nullopt}));

  const ServerMsg chat = server::ThreadLobbyChat{
      ThreadChatEntry{1, 5, *Nick::try_new("bob"), "this is the line that you are waiting for", 1000}};
  Bytes f;
  // The server side is simulated with compress::frame directly; the tag check below proves the
  // compressed path is the one being read.
  ASSERT_TRUE(compress::frame(encode(chat), f).has_value());
  ASSERT_EQ(f.front(), compress::tag_tokens);
  EXPECT_EQ(read_server_frame(f), chat);
}

TEST(ReadServerFrame, FailuresNameTheirLayer) {
  struct Case {
    std::string_view frame;
    std::string_view code;
    std::string message;
  };
  // The first three fail while unframing and the rest fail after a raw tag. 0207 is an OpResult
  // missing its optional byte. 27 is variant index 39, one past the last ServerMsg variant. The
  // last is HelloAck with the nick bob!, which the nick rules refuse.
  const std::vector<Case> cases = {
      {"", "bad_frame", "unframe ServerMsg: frame too short"},
      {"02" "00", "bad_frame", "unframe ServerMsg: unknown frame algo 2"},
      {"01" "0200", "bad_frame", "unframe ServerMsg: truncated token stream"},
      {"00" "0207", "decode",
       "decode ServerMsg: decode error: " + std::string(display(DecodeErrc::unexpected_end))},
      {"00" "27", "decode", "decode ServerMsg: decode error: " + std::string(display(DecodeErrc::invalid_value))},
      {"00" "0304626f6221", "decode",
       "decode ServerMsg: decode error: " + std::string(display(DecodeErrc::invalid_value))},
  };
  for (const auto& c : cases) {
    auto r = read_server_frame(from_hex(c.frame));
    ASSERT_FALSE(r.has_value()) << c.frame;
    EXPECT_EQ(r.error().code(), c.code) << c.frame;
    EXPECT_EQ(r.error().message(), c.message) << c.frame;
  }
}

TEST(ReadServerFrame, OversizedFrameIsRefusedUnread) {
  // All-zero bytes would otherwise read as a raw Pong followed by ignored trailing bytes, so only
  // the size check can refuse this frame.
  Bytes f(compress::max_frame_bytes + 1, 0x00);
  auto r = read_server_frame(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "too_large");
}

}  // namespace
}  // namespace tosk_protocol::signaling
