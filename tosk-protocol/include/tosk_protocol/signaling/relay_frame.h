// Relay messages as they travel in one binary WebSocket message: the compact
// binary encoding inside a payload frame. Pure functions; thread-safe.
#pragma once

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/signaling/client.h"
#include "tosk_protocol/signaling/server.h"

namespace tosk_protocol::signaling {

// The frame to send for `env`. An envelope whose encoding passes the 1 MiB
// limit fails with code "too_large" instead of being sent for every receiver
// to drop.
Result<Bytes> frame_client_envelope(const ClientEnvelope& env);

// The message in one frame from the relay. A bad frame fails with its frame
// error ("bad_frame" or "too_large"); a payload over the limit or one that
// does not decode fails as "decode ServerMsg: {}" with the `DecodeError`'s
// text (code "too_large" or "decode").
Result<ServerMsg> read_server_frame(ByteView frame);

}  // namespace tosk_protocol::signaling
