// Writes the seed corpora of the fuzz targets: for each message family one
// encoding per alternative (default fields, so every tag is reached) and a
// few filled-in values. Run after a change of the wire formats, then commit
// the result:
//   cmake --build build-fuzz --target fuzz-seeds && build-fuzz/fuzz/fuzz-seeds fuzz/corpus
// Each target's folder is emptied first, so a seed that no longer exists goes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tosk_ipc/envelope.h"
#include "tosk_mesh/framed/format.h"
#include "tosk_protocol/cmd.h"
#include "tosk_protocol/compress.h"
#include "tosk_protocol/convo.h"
#include "tosk_protocol/crypto/ed25519.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/event_record.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/p2p.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/protocol_error.h"
#include "tosk_protocol/response.h"
#include "tosk_protocol/room_event.h"
#include "tosk_protocol/signaling/relay_frame.h"
#include "tosk_protocol/time.h"
#include "tosk_p2p/crypto/handshake.h"
#include "../p2p_fuzz_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace tosk_protocol;

// Owns one target's seed folder under the corpus root. Constructing it wipes that folder, so each
// target name must be opened only once per run, or a later Corpus erases the seeds an earlier one
// wrote.
class Corpus {
 public:
  Corpus(fs::path root, std::string target) : dir_(std::move(root) / std::move(target)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Writes the bytes to a file called name in the folder, replacing any file of that name. The
  // temporary stream closes at the end of the statement, so the file is complete before the next
  // add.
  void add(const std::string& name, ByteView bytes) {
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
  }
  // Text seeds such as JSON are written byte for byte, with no terminator.
  void add(const std::string& name, std::string_view text) { add(name, as_bytes(text)); }

 private:
  fs::path dir_;
};

// Every alternative of a tagged union with its fields left at their defaults.
template <class T>
std::vector<T> each_alternative() {
  std::vector<T> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       T t;
       t.value.template emplace<I>();
       out.push_back(std::move(t));
     }()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<typename T::variant_type>>{});
  return out;
}

// Zero-pads the index to three digits so that names sort in index order: numbered("cmd", 7) gives
// "cmd-007", and 1234 gives "cmd-1234". The eight-byte buffer holds up to seven digits plus the
// terminator.
std::string numbered(std::string_view family, std::size_t i) {
  char n[8];
  std::snprintf(n, sizeof n, "%03zu", i);
  return std::string(family) + "-" + n;
}

// Each value is named by its position in the list, so a seed's name changes if alternatives are
// reordered.
template <class T>
void add_each(Corpus& c, std::string_view family, const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) c.add(numbered(family, i), encode(values[i]));
}

// Wraps a payload in the compress framing for the framed seeds. The status that frame returns is
// dropped, and out is returned as frame left it.
Bytes framed(ByteView payload) {
  Bytes out;
  (void)compress::frame(payload, out);
  return out;
}

// Makes the default of each command alternative, then adds one filled-in Login last, which
// fuzz_compress takes through back().
std::vector<cmd::Cmd> sample_cmds() {
  auto cmds = each_alternative<cmd::Cmd>();
  cmds.push_back(cmd::Login{"alice", "tok-123"});
  return cmds;
}

// Signs with a fixed seed, room and stamp, so the created and message seeds differ only in their
// parents and kind.
RoomEvent sample_room_event(std::vector<EventId> parents, RoomEventKind kind) {
  crypto::Secret<32> seed;
  for (auto& b : seed.mut_view()) b = 7;
  RendezvousHash room;
  room.bytes.fill(3);
  return RoomEvent::sign(room, std::move(parents), 1700000000000, "ann", std::move(kind),
                         crypto::Ed25519SigningKey::from_seed(seed));
}

// A STUN binding success response carrying an XOR-MAPPED-ADDRESS for
// 192.0.2.1:3478.
Bytes stun_binding_response() {
  // Bytes 2 and 3 give a length of 12: the one attribute appended below, a 4-byte attribute header
  // plus 8 bytes of value. Bytes 4 to 7 are also the mask used for the port and address below.
  Bytes b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  for (std::uint8_t i = 0; i < 12; ++i) b.push_back(i);
  // The port is XORed with header bytes 4 and 5: 3478 is 0x0D96, and 0x0D96 ^ 0x2112 gives 0x2C84.
  const std::uint16_t xport = 3478 ^ 0x2112;
  // Each address byte is XORed with the header byte in the same place among bytes 4 to 7, so a
  // parser that undoes the mask reads 192.0.2.1.
  const std::uint8_t addr[4] = {192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xa4, 1 ^ 0x42};
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                     static_cast<std::uint8_t>(xport & 0xff)});
  b.insert(b.end(), addr, addr + 4);
  return b;
}

// Each block below opens one target's Corpus, which empties that folder before writing its seeds.
void write_all(const fs::path& root) {
  {
    Corpus c(root, "fuzz_binary_codec");
    add_each(c, "convo", each_alternative<Convo>());
    c.add("error", encode(ProtocolError{ProtocolErrorCode::NotFound, "no such nick"}));
    c.add("last-seen", encode(std::vector<LastSeen>{LastSeenNever{}, LastSeenAt{1700000000}}));
    c.add("nicks", encode(std::vector<Nick>{Nick::from_stored("alice"), Nick::from_stored("bob")}));
    // 1 shifted left by 100 needs more than 64 bits, so this seed reaches the wide-integer
    // encoding.
    c.add("u128", encode(std::optional<u128>(u128{1} << 100)));
  }
  {
    Corpus c(root, "fuzz_blake3");
    c.add("short", std::string_view("\x05\x20" "abc", 5));
    c.add("block", std::string(2 + 64, 'a'));
    c.add("chunks", std::string(2 + 2048, 'b'));
  }
  {
    Corpus c(root, "fuzz_client_msg");
    std::size_t i = 0;
    // i advances even when framing fails, so a seed's number still names its alternative's index,
    // and a refused alternative leaves a gap in the numbers.
    for (auto& msg : each_alternative<signaling::ClientMsg>()) {
      auto frame = signaling::frame_client_envelope(signaling::ClientEnvelope{signaling::OpId{1}, std::move(msg)});
      if (frame) c.add(numbered("client", i), *frame);
      ++i;
    }
  }
  {
    Corpus c(root, "fuzz_cmd_binary");
    add_each(c, "cmd", sample_cmds());
  }
  {
    Corpus c(root, "fuzz_cmd_json");
    const auto cmds = sample_cmds();
    for (std::size_t i = 0; i < cmds.size(); ++i) c.add(numbered("cmd", i), to_json_text(cmds[i]));
  }
  {
    Corpus c(root, "fuzz_compress");
    const std::string text = R"({"type":"message","from":"alice","text":"hello hello hello"})";
    c.add("text", text);
    c.add("framed-text", framed(as_bytes(text)));
    // back() is the filled-in Login, so this seed frames a real binary command.
    c.add("framed-binary", framed(encode(sample_cmds().back())));
  }
  {
    Corpus c(root, "fuzz_frame_log");
    Bytes log;
    // Writes three records, the last one empty, so a zero-length payload is covered.
    for (std::string_view s : {"first", "second record", ""}) tosk_mesh::framed::append_frame(log, encode(std::string(s)));
    c.add("three", log);
  }
  {
    Corpus c(root, "fuzz_ipc_envelope");
    const auto cmds = sample_cmds();
    // Takes every seventh command (indices 0, 7, 14, ...), naming each seed by its command index.
    for (std::size_t i = 0; i < cmds.size(); i += 7) c.add(numbered("request", i), tosk_ipc::encode_request({"r1", cmds[i]}));
    c.add("response-ok", tosk_ipc::encode_frame(tosk_ipc::IpcFrame::Response{
                             tosk_ipc::IpcResponse::success("r1", CmdResponse(resp::Login{true, "alice"}))}));
    c.add("response-error",
          tosk_ipc::encode_frame(tosk_ipc::IpcFrame::Response{tosk_ipc::IpcResponse::failure("0", "bad_frame", "x")}));
    c.add("event", tosk_ipc::encode_frame(tosk_ipc::frame_kind::Event{wire::WireEvent(wire::WireEvent::LobbyMemberOnline{"two"})}));
    // A default EventRecord is enough to reach the record frame kind.
    c.add("record", tosk_ipc::encode_frame(tosk_ipc::frame_kind::Record{EventRecord{}}));
  }
  {
    Corpus c(root, "fuzz_peer_msg");
    const auto msgs = each_alternative<peer::PeerMessage>();
    add_each(c, "peer", msgs);
    for (std::size_t i = 0; i < msgs.size(); i += 5) c.add(numbered("framed", i), framed(encode(msgs[i])));
  }
  {
    Corpus c(root, "fuzz_policy_json");
    c.add("empty", "{}");
    c.add("full", R"({"version": 7,
  "default": {"allow": ["*"], "deny": ["admin"], "dm_targets": "none"},
  "agent": {"bot": {"allow": ["read", "send.*"], "deny": ["send.bbs"], "confirm": ["file.*"],
                    "rate": {"send.*": "30/min", "*": "100/h"}, "dm_targets": "contacts"},
            "default": {}}})");
  }
  {
    Corpus c(root, "fuzz_response");
    add_each(c, "resp", each_alternative<CmdResponse>());
    EventRecord r;
    r.seq = 4;
    r.convo = "@bob";
    // Puts one filled-in record and one default record in the same list.
    c.add("records", encode(EventRecordList{r, EventRecord{}}));
  }
  {
    Corpus c(root, "fuzz_room_event");
    const RoomEvent created = sample_room_event({}, room_event_kind::Created{PeerKey{}});
    // Names the created event as its parent, so the seed with both events carries a parent link
    // that resolves inside the list.
    const RoomEvent said = sample_room_event({created.event_id()}, room_event_kind::Message{"hi"});
    c.add("created", encode(created));
    c.add("message", encode(said));
    c.add("both", encode(std::vector<RoomEvent>{created, said}));
  }
  {
    Corpus c(root, "fuzz_room_graph");
    Bytes b;
    // i*37+11 wraps modulo 256, and because 37 is odd the 96 bytes are all different: 11, 48, 85
    // and so on.
    for (std::uint8_t i = 0; i < 96; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    c.add("mixed", b);
  }
  {
    Corpus c(root, "fuzz_server_msg");
    const auto msgs = each_alternative<signaling::ServerMsg>();
    add_each(c, "server", msgs);
    // Every fourth message is also written framed, named by its message index.
    for (std::size_t i = 0; i < msgs.size(); i += 4) c.add(numbered("framed", i), framed(encode(msgs[i])));
  }
  {
    Corpus c(root, "fuzz_stun");
    c.add("binding-response", stun_binding_response());
    // The data, handshake and ack packets all use conn id 42.
    c.add("data", p2p::Packet{42, p2p::Data{7, {1, 2, 3}}}.encode());
    c.add("handshake", p2p::Packet{42, p2p::Handshake{1, Bytes(48, 9)}}.encode());
    c.add("ack", p2p::Packet{42, p2p::Ack{7}}.encode());
  }
  {
    // A real first handshake message to the targets' fixed responder, from
    // the initiator they admit.
    auto hs = tosk_p2p::crypto::noise::Handshake::initiator_ik(fuzz_keys::initiator(),
                                                                fuzz_keys::responder().public_key());
    // The first handshake message, with an empty payload; the same m1 goes into the seeds of both
    // targets below.
    const Bytes m1 = *hs->write_message({});
    // reg carries the conn id the routing target registers for the initiator, and other carries id
    // 2, so both routes get a seed.
    const Bytes reg = p2p::Packet{fuzz_keys::registered_id, p2p::Handshake{0, m1}}.encode();
    const Bytes other = p2p::Packet{2, p2p::Handshake{0, m1}}.encode();
    // Both targets get the same five seeds. Each target name is opened once, so neither Corpus
    // wipes the other's folder.
    for (const char* target : {"fuzz_p2p_routing", "fuzz_noise_message1"}) {
      Corpus c(root, target);
      c.add("message1-registered", reg);
      c.add("message1-other-id", other);
      c.add("message1-raw", m1);
      c.add("punch", p2p::Packet{1, p2p::Punch{}}.encode());
      c.add("binding-response", stun_binding_response());
    }
  }
  {
    // Operations on an established session (see the target for the
    // encoding): the target makes the ciphertexts itself.
    Corpus c(root, "fuzz_p2p_session");
    c.add("in-order", Bytes{0, 2, 'h', 'i', 0, 3, 'y', 'o', 'u', 1, 0, 1, 1});
    c.add("reordered-and-repeated", Bytes{0, 1, 'a', 0, 1, 'b', 0, 1, 'c', 1, 2, 1, 1, 1, 2, 1, 0, 1, 0, 1, 2});
    c.add("large-early", Bytes{6, 0x3F, 0xF0, 1, 6, 0x3F, 0xF0, 2, 6, 0x3F, 0xF0, 3, 1, 2, 1, 1, 1, 0});
    c.add("renumbered", Bytes{0, 1, 'a', 0, 1, 'b', 2, 1, 0xFF});
    c.add("altered", Bytes{0, 4, 1, 2, 3, 4, 3, 0, 0, 5, 7});
    const Bytes ack = p2p::Packet{7, p2p::Ack{0}}.encode();
    const Bytes punch = p2p::Packet{7, p2p::Punch{}}.encode();
    // Each embedded packet is written after its length as a single byte, so the encoded Ack and
    // Punch packets must stay under 256 bytes.
    Bytes raw{0, 1, 'a', 1, 0, 4, static_cast<std::uint8_t>(ack.size())};
    raw.insert(raw.end(), ack.begin(), ack.end());
    raw.push_back(4);
    raw.push_back(static_cast<std::uint8_t>(punch.size()));
    raw.insert(raw.end(), punch.begin(), punch.end());
    raw.insert(raw.end(), {5, 200, 5, 200, 5, 200, 5, 200});
    c.add("raw-and-ticks", raw);
  }
  {
    Corpus c(root, "fuzz_wire_event");
    const auto events = each_alternative<wire::WireEvent>();
    add_each(c, "event", events);
    // Needs at least three WireEvent alternatives, since the list takes the first three and the
    // map takes the first two.
    c.add("list", encode(wire::EventList(events.begin(), events.begin() + 3)));
    c.add("map", encode(wire::EventMap{{"@bob", wire::EventList(events.begin(), events.begin() + 2)}}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count other than exactly one prints the usage and exits with 2, before any folder
  // is removed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // argv[1] is the corpus root; the folder of every target under it is deleted and written again.
  write_all(argv[1]);
  return 0;
}
