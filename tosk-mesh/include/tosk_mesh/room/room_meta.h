// A room folder's `meta.dat`: one `RoomMeta` in the compact binary encoding
// (room key, room id text, creation time, archived flag). Bytes after the
// value are ignored. Functions are thread-safe; concurrent writers of one
// folder are not (the room store's owner serialises them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/time.h"

namespace tosk_mesh::log {

inline constexpr std::string_view meta_file_name = "meta.dat";

struct RoomMeta {
  tosk_protocol::RendezvousHash room;
  std::string room_id;  // the room key as 32 lower-case hex digits
  tosk_protocol::TimestampMs created_ms = 0;
  bool archived = false;

  static constexpr auto fields() {
    using tosk_protocol::Field;
    return std::tuple{Field{"room", &RoomMeta::room}, Field{"room_id", &RoomMeta::room_id},
                      Field{"created_ms", &RoomMeta::created_ms},
                      Field{"archived", &RoomMeta::archived}};
  }
  friend bool operator==(const RoomMeta&, const RoomMeta&) = default;
};

// Replaces `dir`/meta.dat (mode 0600) through a temporary file and a rename,
// so a crash leaves the old or the new meta, never a torn one that would
// hide the room. `dir` must exist. Errors are "io" naming the step and path.
tosk_protocol::Status write_meta(const std::filesystem::path& dir, const RoomMeta& meta);

// The meta of `dir`: none when meta.dat is missing or does not decode (the
// folder is not a room); an "io" error when it cannot be read.
tosk_protocol::Result<std::optional<RoomMeta>> read_meta(const std::filesystem::path& dir);

}  // namespace tosk_mesh::log
