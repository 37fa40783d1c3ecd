// Drives one established tunnel connection, the responder side, with what an
// admitted peer can send after the handshake: genuine data under any number
// and in any order, repeats, altered ciphertexts, wrong numbers, raw packets
// of every kind, large early data, and time moving. The peer is the target's
// own Noise initiator, so genuine ciphertexts are made fresh in each run; the
// input only says what to do with them. Checks: early data never takes the
// reorder buffer past its cap, and what comes out is the genuine payloads,
// each once, in the order they were sealed.
//
// Input: a list of operations, each a byte (its value modulo 7 picks it)
// followed by its arguments; a short input ends the list.
//   0 seal n bytes:        [n] [n bytes]        a payload, framed and encrypted
//   1 deliver:             [i]                   sealed ciphertext i, its number
//   2 deliver renumbered:  [i] [d]               sealed ciphertext i, number + (signed) d
//   3 deliver altered:     [i] [pos hi] [pos lo] [bit]
//   4 raw packet:          [n] [n bytes]         decoded as a tunnel packet
//   5 tick:                [t]                   t * 50 ms later
//   6 seal large:          [hi] [lo] [seed]      (hi lo) * 4 bytes that do not
//                                                compress, up to the largest payload
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "p2p_fuzz_keys.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/p2p.h"
#include "tosk_p2p/connection.h"
#include "tosk_p2p/crypto/handshake.h"
#include "tosk_p2p/transport.h"

using namespace tosk_p2p;
namespace p2p = tosk_protocol::p2p;
using tosk_protocol::Bytes;

namespace {

constexpr std::uint64_t session_conn_id = 7;
constexpr std::size_t max_sealed = 64;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::optional<std::uint8_t> byte() {
    if (at >= size) return std::nullopt;
    return data[at++];
  }
  Bytes bytes(std::size_t n) {
    n = std::min(n, size - at);
    Bytes out(data + at, data + at + n);
    at += n;
    return out;
  }
};

struct Sealed {
  std::uint64_t seq;
  Bytes ciphertext;
};

struct SessionRun {
  SockAddr peer_addr;
  Instant now{};
  std::optional<conn::Connection> conn;
  std::optional<crypto::noise::Session> peer;
  std::vector<Sealed> sealed;
  std::vector<Bytes> genuine;  // by sequence number
  std::size_t released = 0;

  bool establish() {
    peer_addr.ip = IpAddr::v4_of(127, 0, 0, 1);
    peer_addr.port = 4000;
    conn.emplace(session_conn_id, std::nullopt, fuzz_keys::responder(), std::vector<SockAddr>{peer_addr}, Timings{},
                 now);
    auto hs = crypto::noise::Handshake::initiator_ik(fuzz_keys::initiator(), fuzz_keys::responder().public_key());
    if (!hs) return false;
    auto m1 = hs->write_message({});
    if (!m1) return false;
    for (auto& a : conn->on_datagram(now, peer_addr, p2p::Packet{session_conn_id, p2p::Handshake{0, *m1}})) {
      const auto* s = std::get_if<conn::action::Send>(&a);
      if (s == nullptr) continue;
      auto packet = p2p::Packet::decode(s->datagram);
      const auto* h = packet ? std::get_if<p2p::Handshake>(&packet->body) : nullptr;
      if (h != nullptr && h->step == 1 && hs->read_message(h->payload)) break;
    }
    if (!hs->is_finished() || !conn->established()) std::abort();
    auto session = std::move(*hs).into_session();
    if (!session) std::abort();
    peer.emplace(std::move(*session));
    return true;
  }

  // Every message the connection reports must be the next genuine payload.
  void check(conn::Actions actions) {
    for (auto& a : actions) {
      const auto* r = std::get_if<conn::action::Report>(&a);
      const auto* m = r ? std::get_if<tunnel_event::Message>(&r->event) : nullptr;
      if (m == nullptr) continue;
      if (released >= genuine.size() || m->payload != genuine[released]) std::abort();
      ++released;
    }
    if (conn->buffered_bytes() > reliable::max_buffered_bytes) std::abort();
  }

  void seal(Bytes payload) {
    if (sealed.size() >= max_sealed) return;
    Bytes framed;
    if (!tosk_protocol::compress::frame(payload, framed)) return;
    auto c = peer->encrypt(framed);
    if (!c) return;
    sealed.push_back(Sealed{genuine.size(), std::move(*c)});
    genuine.push_back(std::move(payload));
  }

  void deliver(std::uint64_t seq, Bytes ciphertext) {
    check(conn->on_datagram(now, peer_addr, p2p::Packet{session_conn_id, p2p::Data{seq, std::move(ciphertext)}}));
  }

  void step(Reader& in) {
    const auto op = in.byte();
    if (!op) return;
    const auto pick = [&]() -> Sealed* {
      auto i = in.byte();
      if (!i || sealed.empty()) return nullptr;
      return &sealed[*i % sealed.size()];
    };
    switch (*op % 7) {
      case 0: {
        const auto n = in.byte().value_or(0);
        seal(in.bytes(n));
        break;
      }
      case 1:
        if (auto* s = pick()) deliver(s->seq, s->ciphertext);
        break;
      case 2:
        if (auto* s = pick()) {
          const auto d = static_cast<std::int8_t>(in.byte().value_or(1));
          deliver(s->seq + static_cast<std::uint64_t>(static_cast<std::int64_t>(d)), s->ciphertext);
        }
        break;
      case 3:
        if (auto* s = pick()) {
          const std::size_t pos = (std::size_t{in.byte().value_or(0)} << 8) | in.byte().value_or(0);
          Bytes c = s->ciphertext;
          c[pos % c.size()] ^= static_cast<std::uint8_t>(1u << (in.byte().value_or(0) % 8));
          deliver(s->seq, std::move(c));
        }
        break;
      case 4: {
        const auto n = in.byte().value_or(0);
        const Bytes raw = in.bytes(n);
        if (auto packet = p2p::Packet::decode(raw)) check(conn->on_datagram(now, peer_addr, std::move(*packet)));
        break;
      }
      case 5:
        now += std::chrono::milliseconds(50) * in.byte().value_or(1);
        check(conn->on_tick(now));
        break;
      case 6: {
        const std::size_t n = (std::size_t{in.byte().value_or(0)} << 8) | in.byte().value_or(0);
        // Room for the frame's header within the largest framed payload.
        const std::size_t largest = max_frame_bytes - 16;
        std::uint32_t x = 0x9E3779B9u ^ in.byte().value_or(0);
        Bytes payload(std::min(n * 4, largest));
        for (auto& b : payload) {
          x = x * 1664525u + 1013904223u;
          b = static_cast<std::uint8_t>(x >> 24);
        }
        seal(std::move(payload));
        break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionRun run;
  if (!run.establish()) return 0;
  Reader in{data, size};
  while (in.at < in.size && !run.conn->closing()) run.step(in);
  return 0;
}
