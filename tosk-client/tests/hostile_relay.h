// What the tests of a lying stand-in relay share: a message of its own as a
// control line, a message or room frame it seals with a key of its own, a
// verified contact, a small
// allocator quarantine for memory figures, the notices a client saw, and a
// wait until a daemon has read everything pushed before.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "relay_daemon.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/sealed.h"
#include "tosk_protocol/signaling/server.h"
#include "tosk_protocol/time.h"

namespace tosk_test {

// The stand-in's control line that hands `msg` to every link of `nick`.
inline std::string push_line(const std::string& nick, const tosk_protocol::signaling::ServerMsg& msg) {
  return "push " + nick + " " + tosk_protocol::hex::encode(tosk_protocol::encode(msg));
}

// `body` on `channel` to `to`'s device `to_device` as from `from`, sealed by
// `sender` (the relay's own key, say) without the forward-secret layer.
inline tosk_protocol::SealedDm sealed_by(const tosk_protocol::crypto::X25519Secret& sender, const std::string& from,
                                         const std::string& to, const tosk_protocol::PeerKey& to_device,
                                         tosk_protocol::SealedChannel channel, tosk_protocol::Bytes body) {
  namespace sealed = tosk_protocol::sealed;
  sealed::Header head{from, to, to_device, channel, tosk_protocol::now_ms()};
  auto inner = sealed::plain(std::move(head), std::move(body));
  auto envelope = sealed::seal_envelope(inner, sender, to_device);
  EXPECT_TRUE(envelope) << envelope.error().message();
  return envelope ? std::move(*envelope) : tosk_protocol::SealedDm{};
}

// A room frame cast to `to`'s device `to_device` as from `from`, sealed by
// the relay's own key: what a relay that listed that key on a roster can send.
inline tosk_protocol::signaling::ServerMsg cast_sealed_by(const tosk_protocol::crypto::X25519Secret& sender,
                                                         const std::string& from, const std::string& to,
                                                         const tosk_protocol::PeerKey& to_device,
                                                         const tosk_protocol::peer::PeerMessage& frame) {
  auto box = sealed_by(sender, from, to, to_device, tosk_protocol::SealedChannel::Cast, tosk_protocol::encode(frame));
  return tosk_protocol::signaling::ServerMsg(tosk_protocol::signaling::server::RelayCastRecv{
      tosk_protocol::Nick::from_stored(from), std::move(box), tosk_protocol::now_secs()});
}

// `d` has `nick` as a contact verified to hold `key_hex`, added first when
// `add`.
inline void verified_contact(Daemon& d, const std::string& nick, const std::string& key_hex, bool add) {
  using namespace std::chrono_literals;
  auto cl = d.client();
  if (add) {
    auto added = cl.request_deadline(tosk_protocol::cmd::ContactAdd{nick, key_hex}, 10s);
    ASSERT_TRUE(added) << added.error().message();
  }
  auto verified = cl.request_deadline(tosk_protocol::cmd::ContactVerify{nick, key_hex}, 10s);
  ASSERT_TRUE(verified) << verified.error().message();
  const auto* answer = verified->get_if<tosk_protocol::resp::ContactVerified>();
  ASSERT_TRUE(answer != nullptr && answer->matched);
}

// Under the address sanitizer freed memory is held back before reuse; kept
// small, the resident size follows live memory.
inline std::map<std::string, std::string> small_quarantine() {
  std::string opts = "quarantine_size_mb=4";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    opts = std::string(given) + ":" + opts;
  }
  return {{"ASAN_OPTIONS", opts}};
}

// The messages of the system notices with `code` a subscribed client reads
// until `limit` passes.
inline std::vector<std::string> system_notices(tosk_ipc::IpcClient& cl, const std::string& code,
                                               std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ev = cl.read_event(deadline);
    if (!ev || !*ev) return out;
    if (const auto* n = (*ev)->get_if<tosk_protocol::wire::WireEvent::System>(); n != nullptr && n->value.code == code) {
      out.push_back(n->value.msg);
    }
  }
}

// Waits until `d` has read everything the relay pushed before: its whois
// answer travels the same link behind the pushes. One whois gives up after
// its own ten seconds, and a flood under the sanitizer takes longer to read.
inline void drain_pushes(Daemon& d, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!d.whois("alice", limit)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the daemon did not answer after the pushes";
      return;
    }
  }
}

}  // namespace tosk_test
