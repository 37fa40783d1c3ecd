// Runs published Noise test vectors through the tunnel handshake and session.
//
//   noise_vectors <file>
//
// The file is a JSON object with a "vectors" array, or a bare array. Every
// entry for our protocol without pre-shared keys is replayed: both handshake
// messages and then the transport messages (alternating, initiator first) are
// written by one side and compared byte for byte with the file, read by the
// other side and their payloads checked, and the handshake hash compared when
// given. Other entries are skipped and counted. Exits non-zero naming the entry
// and message at the first difference, or when no entry ran.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "tosk_p2p/crypto/noise_testing.h"
#include "tosk_protocol/hex.h"

namespace {

using nlohmann::json;
using tosk_p2p::crypto::noise::Handshake;
using tosk_p2p::crypto::noise::Session;
using tosk_protocol::Bytes;
using tosk_protocol::crypto::Secret;
using tosk_protocol::crypto::X25519Public;
using tosk_protocol::crypto::X25519Secret;
namespace noise = tosk_p2p::crypto::noise;
namespace hex = tosk_protocol::hex;

// The one error type that run_vector and its helpers throw; main catches it and prints `what`
// after the entry's position in the array.
struct Failure {
  std::string what;
};

// Throws when the member is absent or is not a JSON string, so a number or null reads as missing
// too.
std::string field(const json& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) throw Failure{std::string("missing field ") + name};
  return it->get<std::string>();
}

// Takes hex of any length and throws when the text does not decode.
Bytes bytes_field(const json& v, const char* name) {
  auto b = hex::decode_vec(field(v, name));
  if (!b) throw Failure{std::string("field ") + name + " is not hex"};
  return *b;
}

// Accepts exactly 32 bytes of hex; the plain decoded array is zeroed once it has been wrapped into
// the key.
X25519Secret secret_field(const json& v, const char* name) {
  auto b = hex::decode<32>(field(v, name));
  if (!b) throw Failure{std::string("field ") + name + " is not 32 bytes of hex"};
  X25519Secret s = X25519Secret::from_bytes(Secret<32>(*b));
  b->fill(0);
  return s;
}

// An entry has pre-shared keys unless each of the two members is absent or an empty array. For
// example, "init_psks": [] counts as none, while "init_psks": null counts as having keys.
bool has_psks(const json& v) {
  for (const char* name : {"init_psks", "resp_psks"}) {
    const auto it = v.find(name);
    if (it != v.end() && !(it->is_array() && it->empty())) return true;
  }
  return false;
}

// Indices 0 and 1 are the handshake. For example, i = 2 with from_initiator true gives "message 2
// (transport, initiator to responder)".
std::string message_name(std::size_t i, bool from_initiator) {
  return "message " + std::to_string(i) + (i < 2 ? " (handshake, " : " (transport, ") +
         (from_initiator ? "initiator to responder)" : "responder to initiator)");
}

// One vector, start to end; throws Failure at the first difference.
void run_vector(const json& v) {
  const Bytes init_prologue = bytes_field(v, "init_prologue");
  const Bytes resp_prologue = bytes_field(v, "resp_prologue");
  const X25519Secret resp_static = secret_field(v, "resp_static");
  auto remote = hex::decode<32>(field(v, "init_remote_static"));
  if (!remote) throw Failure{"field init_remote_static is not 32 bytes of hex"};

  auto initiator = noise::testing::initiator_ik(secret_field(v, "init_static"),
                                                X25519Public{*remote}, init_prologue,
                                                secret_field(v, "init_ephemeral"));
  if (!initiator) throw Failure{"initiator: " + initiator.error().message()};
  auto responder = noise::testing::responder_ik(resp_static.clone(), resp_prologue,
                                                secret_field(v, "resp_ephemeral"));

  // Two messages are required because both handshake writes and reads must run before any
  // transport message.
  const auto it = v.find("messages");
  if (it == v.end() || !it->is_array() || it->size() < 2) throw Failure{"fewer than 2 messages"};
  const json& messages = *it;

  std::optional<Session> init_session, resp_session;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Even indices are the initiator's and odd ones the responder's: 0 initiator, 1 responder, 2
    // initiator, and so on.
    const bool from_initiator = i % 2 == 0;
    const std::string name = message_name(i, from_initiator);
    const Bytes payload = bytes_field(messages[i], "payload");
    const Bytes expected = bytes_field(messages[i], "ciphertext");

    // Both results start as an error. When a write fails, read keeps this placeholder, but the
    // write failure is reported first.
    tosk_protocol::Result<Bytes> written = std::unexpected(tosk_protocol::Error("invalid", ""));
    tosk_protocol::Result<Bytes> read = written;
    if (i < 2) {
      Handshake& writer = from_initiator ? *initiator : responder;
      Handshake& reader = from_initiator ? responder : *initiator;
      written = writer.write_message(payload);
      // The reader gets the file's expected bytes, not what this side wrote, so each side is
      // checked against the vector on its own.
      if (written) read = reader.read_message(expected);
    } else {
      // The sessions are built once, on the first transport message (i == 2). Later transport
      // messages reuse them.
      if (!init_session) {
        if (!initiator->is_finished() || !responder.is_finished()) {
          throw Failure{name + ": handshake not finished after two messages"};
        }
        if (v.contains("handshake_hash")) {
          const Bytes want = bytes_field(v, "handshake_hash");
          // The same expected hash is compared against both sides, and the responder is named when
          // it differs.
          for (const Handshake* hs : {&*initiator, &responder}) {
            const auto& got = noise::testing::handshake_hash(*hs);
            if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) {
              throw Failure{std::string("handshake hash of the ") +
                            (hs == &responder ? "responder" : "initiator") + " is " +
                            hex::encode(got) + ", expected " + hex::encode(want)};
            }
          }
        }
        // Both handshakes are consumed here. Once init_session is set, this branch and the
        // handshakes are not used again.
        auto si = std::move(*initiator).into_session();
        auto sr = std::move(responder).into_session();
        if (!si || !sr) throw Failure{name + ": entering transport mode failed"};
        init_session.emplace(std::move(*si));
        resp_session.emplace(std::move(*sr));
      }
      Session& writer = from_initiator ? *init_session : *resp_session;
      Session& reader = from_initiator ? *resp_session : *init_session;
      written = writer.encrypt(payload);
      if (written) read = reader.decrypt(expected);
    }
    // Checks run in a fixed order: write failure, written bytes, read failure, read payload. Only
    // the first one that fails is reported.
    if (!written) throw Failure{name + ": write failed: " + written.error().message()};
    if (*written != expected) {
      throw Failure{name + ": wrote " + hex::encode(*written) + ", expected " +
                    hex::encode(expected)};
    }
    if (!read) throw Failure{name + ": read failed: " + read.error().message()};
    if (*read != payload) {
      throw Failure{name + ": read payload " + hex::encode(*read) + ", expected " +
                    hex::encode(payload)};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, and 1 means any other failure.
  if (argc != 2) {
    std::fprintf(stderr, "usage: noise_vectors <file>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "noise_vectors: cannot open %s\n", argv[1]);
    return 1;
  }
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing.
  const json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) {
    std::fprintf(stderr, "noise_vectors: %s is not JSON\n", argv[1]);
    return 1;
  }
  // A top-level array is used as is, and an object must hold "vectors". Anything else, or a
  // "vectors" that is not an array, fails at the next check.
  const json* vectors = &doc;
  if (doc.is_object()) {
    const auto it = doc.find("vectors");
    vectors = it == doc.end() ? nullptr : &*it;
  }
  if (vectors == nullptr || !vectors->is_array()) {
    std::fprintf(stderr, "noise_vectors: %s holds no array of vectors\n", argv[1]);
    return 1;
  }

  std::size_t ran = 0, skipped = 0;
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const json& v = (*vectors)[i];
    // Entries meant to fail are someone else's negative tests: skipped.
    const bool ours = v.is_object() && v.contains("protocol_name") &&
                      v["protocol_name"].is_string() &&
                      v["protocol_name"].get<std::string>() == noise::protocol_name &&
                      !has_psks(v) && !(v.contains("fail") && v["fail"] == true);
    // Non-objects, other protocols, entries with pre-shared keys and entries with "fail" true all
    // count as skipped.
    if (!ours) {
      ++skipped;
      continue;
    }
    try {
      run_vector(v);
    } catch (const Failure& f) {
      // `i` counts skipped entries too, so it is the entry's index in the file's array.
      std::fprintf(stderr, "noise_vectors: entry %zu (%s): %s\n", i,
                   std::string(noise::protocol_name).c_str(), f.what.c_str());
      return 1;
    }
    ++ran;
  }
  std::printf("noise_vectors: %zu passed, %zu skipped\n", ran, skipped);
  // The summary is printed first. The run still fails when nothing ran, for example when every
  // entry was skipped or the array is empty.
  if (ran == 0) {
    std::fprintf(stderr, "noise_vectors: no %s vector without pre-shared keys in %s\n",
                 std::string(noise::protocol_name).c_str(), argv[1]);
    return 1;
  }
  return 0;
}
