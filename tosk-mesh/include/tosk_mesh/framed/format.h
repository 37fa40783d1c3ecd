// What a frame log's reader and writer share: the byte layout and the uses.
//
//   offset 0   8 bytes   magic naming the log's use
//   offset 8   4 bytes   record length L, u32 little-endian, 1 <= L <= limit
//   offset 12  L bytes   one record in the compact binary encoding
//   ...                  further [length][record] pairs to the end of the file
//
// No checksum, index, trailer or padding: damage is recognised only by a
// short frame, a zero or over-limit length, or a record that does not decode
// (recovery.h finds the frames after it again).
// Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tosk_protocol/bytes.h"

namespace tosk_mesh::framed {

inline constexpr std::size_t magic_size = 8;
inline constexpr std::size_t length_size = 4;

using Magic = std::array<std::uint8_t, magic_size>;

// Every record of a log is held in memory once it is open; a file above this
// is refused (naming it) rather than read, so a huge or sparse file planted
// in the home cannot exhaust memory.
inline constexpr std::uint64_t default_log_file_limit = std::uint64_t{1} << 30;

// One use of the format: its magic, the largest record length it accepts and
// the largest file it opens.
struct LogKind {
  Magic magic;
  std::uint32_t record_limit;
  std::uint64_t file_limit = default_log_file_limit;
};

// Inbox partitions: "TOSKIN" 00 01, records up to 1 MiB.
inline constexpr LogKind inbox_log{{'T', 'O', 'S', 'K', 'I', 'N', 0x00, 0x01}, 1u << 20};
// Room event logs: "TRLOG" 00 00 01, records up to 24576 bytes.
inline constexpr LogKind room_log{{'T', 'R', 'L', 'O', 'G', 0x00, 0x00, 0x01}, 0x6000};

static_assert(sizeof(inbox_log.magic) == magic_size && sizeof(room_log.magic) == magic_size);

// True when `file` holds at least the magic and begins with `magic`.
bool check_header(tosk_protocol::ByteView file, const Magic& magic);

// The little-endian length at `p` (four readable bytes).
std::uint32_t load_length(const std::uint8_t* p);

// Appends one frame: the length of `record`, then its bytes. The caller has
// checked that the length fits the use's limit.
void append_frame(tosk_protocol::Bytes& out, tosk_protocol::ByteView record);

}  // namespace tosk_mesh::framed
