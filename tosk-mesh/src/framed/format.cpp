/*
 * Checks a frame log's magic, and encodes and decodes the four-byte little-endian length that
 * precedes each record.
 */
#include "tosk_mesh/framed/format.h"

#include <algorithm>

namespace tosk_mesh::framed {

bool check_header(tosk_protocol::ByteView file, const Magic& magic) {
  // The size check comes first, so a file shorter than the magic is never read past its end.
  return file.size() >= magic_size && std::equal(magic.begin(), magic.end(), file.begin());
}

// Low byte first: bytes 05 01 00 00 give 261.
std::uint32_t load_length(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append_frame(tosk_protocol::Bytes& out, tosk_protocol::ByteView record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  out.reserve(out.size() + length_size + record.size());
  // Writes the length low byte first, the order load_length reads it back in.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), record.begin(), record.end());
}

}  // namespace tosk_mesh::framed
