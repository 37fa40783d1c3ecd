// Every delay and count of the tunnel transport and its connections, in one
// value given to `Transport::spawn`; the defaults are the production values.
// Tests shorten nothing here: they drive a manual clock instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tosk_p2p {

struct Timings {
  using ms = std::chrono::milliseconds;

  // STUN: one binding transaction is this many sends, each waited on this long.
  std::uint32_t probe_attempts = 5;
  ms probe_wait{500};
  // Hole punching: rounds of one punch per candidate, this far apart.
  std::uint32_t punch_rounds = 16;
  ms punch_interval{250};
  // A failing receive waits this long, doubled per failure up to the cap;
  // a datagram resets it.
  ms recv_backoff_first{10};
  ms recv_backoff_max{1000};
  // First handshake messages of unregistered conn ids read per socket per second.
  std::uint32_t first_messages_per_second = 64;
  // Responder connections live at once, for one initiator key and in all.
  std::uint32_t responders_per_key = 8;
  std::uint32_t responders_total = 128;
  // How long the ephemeral key of an admitted message 1 is remembered, and
  // how many are; far longer than an initiator resends its message 1.
  ms first_message_memory{120000};
  std::uint32_t first_messages_remembered = 4096;

  // Connections: timer tick, retransmission age, keep-alive and silence limits.
  ms tick{200};
  ms retransmit_after{400};
  ms keepalive{15000};
  ms dead_after{45000};
  std::uint32_t handshake_sends = 20;
  std::uint32_t data_tries = 8;
  ms settle_punch_interval{100};
};

}  // namespace tosk_p2p
