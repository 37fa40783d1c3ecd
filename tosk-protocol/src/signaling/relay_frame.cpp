/*
 * Frames outgoing client envelopes by encoding and then compressing them, and reads incoming
 * server frames by decompressing and then decoding them with decode_server_msg.
 */
#include "tosk_protocol/signaling/relay_frame.h"

#include "tosk_protocol/compress.h"

namespace tosk_protocol::signaling {

// Ties the relay size limit to the compressor's payload cap so the two cannot drift apart.
static_assert(relay_msg_limit == compress::max_payload_bytes);

Result<Bytes> frame_client_envelope(const ClientEnvelope& env) {
  const Bytes payload = encode(env);
  Bytes out;
  if (auto ok = compress::frame(payload, out); !ok) {
    return std::unexpected(compress::to_error(ok.error()).context("frame ClientMsg"));
  }
  return out;
}

Result<ServerMsg> read_server_frame(ByteView frame) {
  auto payload = compress::unframe(frame);
  if (!payload) return std::unexpected(compress::to_error(payload.error()).context("unframe ServerMsg"));
  auto msg = decode_server_msg(*payload);
  if (!msg) {
    const DecodeError& e = msg.error();
    // Oversized payloads get their own too_large code; every other decode failure becomes decode.
    return std::unexpected(Error(e.too_large() ? "too_large" : "decode", e.display()).context("decode ServerMsg"));
  }
  return std::move(*msg);
}

}  // namespace tosk_protocol::signaling
