// A stand-in inbox record for the store's tests: the fields the store reads,
// plus a text whose hash is the id, so equal texts are duplicates.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "tosk_daemon/inbox/inbox_store.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/convo.h"

namespace tosk_daemon::inbox {

// Each record the store holds; fields() pairs every member with its name, in declaration order, as
// tosk_protocol::Field entries, and the defaulted operator== compares all six members.
struct TestRecord {
  std::uint8_t format = 1;
  std::uint64_t seq = 0;
  RecordId id{};
  tosk_protocol::Convo convo;
  std::uint32_t flags = 0;
  std::string text;

  static constexpr auto fields() {
    using tosk_protocol::Field;
    return std::tuple{Field{"format", &TestRecord::format}, Field{"seq", &TestRecord::seq},
                      Field{"id", &TestRecord::id},         Field{"convo", &TestRecord::convo},
                      Field{"flags", &TestRecord::flags},   Field{"text", &TestRecord::text}};
  }
  friend bool operator==(const TestRecord&, const TestRecord&) = default;
};

// The id is the text's std::hash value in the first sizeof(std::size_t) bytes, then as many
// leading text bytes as fit after it, the rest left zero; equal texts therefore always give equal
// ids.
inline RecordId id_for(const std::string& text) {
  RecordId id{};
  const std::size_t h = std::hash<std::string>{}(text);
  std::memcpy(id.data(), &h, sizeof h);
  std::memcpy(id.data() + sizeof h, text.data(), std::min(text.size(), id.size() - sizeof h));
  return id;
}

inline tosk_protocol::Convo dm(std::string nick) { return tosk_protocol::convo::Dm{std::move(nick)}; }
inline tosk_protocol::Convo room(std::int64_t n) { return tosk_protocol::convo::Room{n}; }

// Defaults to a plain record, flags 0, in the direct conversation with "alice"; seq stays 0 here.
inline TestRecord rec(std::string text, tosk_protocol::Convo convo = dm("alice"), std::uint32_t flags = 0) {
  TestRecord r;
  // The id must be taken before the text is moved into the record below.
  r.id = id_for(text);
  r.convo = std::move(convo);
  r.flags = flags;
  r.text = std::move(text);
  return r;
}

using TestStore = BasicInboxStore<TestRecord>;

}  // namespace tosk_daemon::inbox
