/*
 * Decodes MessagePack from a fixed byte view through a cursor, pos_, that only moves forward. next
 * reads one marker plus any length or value bytes through be, and leaves the payload of strings,
 * binaries, extensions and floats for the caller to take with payload or pass over with skip. skip
 * walks a whole nested value with a single counter of values still owed instead of recursing. Each
 * read checks remaining() first and fails with the same end-of-data error. describe supplies the
 * type names used in error messages.
 */
#include "msgpack_reader.h"

namespace tosk_config::msgpack {

namespace {

using tosk_protocol::Error;

// Every short read in this file returns this one error, and its message text is matched exactly
// elsewhere.
std::unexpected<Error> eof() { return std::unexpected(Error("invalid_data", "unexpected end of MessagePack data")); }

}  // namespace

// Both float widths share one name; the return after the switch is reached only by a value outside
// the listed enumerators.
std::string_view describe(Kind k) {
  switch (k) {
    case Kind::nil: return "nil";
    case Kind::boolean: return "boolean";
    case Kind::uint: return "unsigned integer";
    case Kind::sint: return "signed integer";
    case Kind::float32:
    case Kind::float64: return "float";
    case Kind::str: return "string";
    case Kind::bin: return "binary string";
    case Kind::array: return "array";
    case Kind::map: return "map";
    case Kind::ext: return "extension";
  }
  return "value";
}

// Callers pass 1, 2, 4 or 8, and the bytes fill the value most significant first, so 0x01 0x00
// gives 256 and nothing overflows; on a short read pos_ does not move.
Result<std::uint64_t> Reader::be(unsigned bytes) {
  if (remaining() < bytes) return eof();
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += bytes;
  return v;
}

// n is compared with remaining() while still 64-bit, before it is narrowed to size_t, so a huge
// length from the data cannot wrap into a small span.
Result<ByteView> Reader::payload(std::uint64_t n) {
  if (n > remaining()) return eof();
  auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<Header> Reader::next() {
  if (remaining() == 0) return eof();
  // The marker is consumed even when the length or value read that follows it fails.
  const std::uint8_t b = data_[pos_++];
  Header h;
  // Reads a big-endian length of len_bytes after the marker and records it in uint; the payload
  // itself stays unread.
  auto sized = [&](Kind kind, unsigned len_bytes) -> Result<Header> {
    auto n = be(len_bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    h.kind = kind;
    h.uint = *n;
    return h;
  };
  // The fixext markers carry no length bytes, so the size comes from the marker alone: 0xd6
  // reports 4 + 1 = 5 bytes to take.
  auto fixed_ext = [&](std::uint64_t n) -> Result<Header> {
    h.kind = Kind::ext;
    h.uint = n + 1;  // the type byte travels with the payload
    return h;
  };

  // In this order the range tests and masks cover every marker outside 0xc0 to 0xdf, so the switch
  // below only ever sees that range.
  if (b <= 0x7f) {
    h.kind = Kind::uint;
    h.uint = b;
    return h;
  }
  // Negative fixint: the marker read as a signed byte, so 0xff gives -1 and 0xe0 gives -32.
  if (b >= 0xe0) {
    h.kind = Kind::sint;
    h.sint = static_cast<std::int8_t>(b);
    return h;
  }
  if ((b & 0xf0) == 0x80) {
    h.kind = Kind::map;
    h.uint = b & 0x0f;
    return h;
  }
  if ((b & 0xf0) == 0x90) {
    h.kind = Kind::array;
    h.uint = b & 0x0f;
    return h;
  }
  if ((b & 0xe0) == 0xa0) {
    h.kind = Kind::str;
    h.uint = b & 0x1f;
    return h;
  }
  switch (b) {
    case 0xc0: h.kind = Kind::nil; return h;
    case 0xc2: h.kind = Kind::boolean; h.boolean = false; return h;
    case 0xc3: h.kind = Kind::boolean; h.boolean = true; return h;
    case 0xc4: return sized(Kind::bin, 1);
    case 0xc5: return sized(Kind::bin, 2);
    case 0xc6: return sized(Kind::bin, 4);
    // The sized ext forms add one for the type byte as fixext does, so ext 8 with a length byte of
    // 3 reports 4.
    case 0xc7: { auto r = sized(Kind::ext, 1); if (r) r->uint += 1; return r; }
    case 0xc8: { auto r = sized(Kind::ext, 2); if (r) r->uint += 1; return r; }
    case 0xc9: { auto r = sized(Kind::ext, 4); if (r) r->uint += 1; return r; }
    // Floats record their width in uint but read no bytes, so the caller must still take or skip 4
    // or 8 payload bytes.
    case 0xca: h.kind = Kind::float32; h.uint = 4; return h;
    case 0xcb: h.kind = Kind::float64; h.uint = 8; return h;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      // The marker's offset from 0xcc picks the width as a power of two: 0xcc reads 1 byte, 0xcd
      // 2, 0xce 4, 0xcf 8.
      auto v = be(1u << (b - 0xcc));
      if (!v) return std::unexpected(std::move(v.error()));
      h.kind = Kind::uint;
      h.uint = *v;
      return h;
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      const unsigned n = 1u << (b - 0xd0);
      auto v = be(n);
      if (!v) return std::unexpected(std::move(v.error()));
      // Sign-extend from n bytes.
      const unsigned shift = 64 - 8 * n;
      h.kind = Kind::sint;
      // For n = 1 the shift is 56: 0xff moves to the top byte, and the arithmetic right shift of
      // that negative int64 gives -1; for n = 8 the shift is 0 and the bits are kept as they are.
      h.sint = static_cast<std::int64_t>(*v << shift) >> shift;
      return h;
    }
    case 0xd4: return fixed_ext(1);
    case 0xd5: return fixed_ext(2);
    case 0xd6: return fixed_ext(4);
    case 0xd7: return fixed_ext(8);
    case 0xd8: return fixed_ext(16);
    case 0xd9: return sized(Kind::str, 1);
    case 0xda: return sized(Kind::str, 2);
    case 0xdb: return sized(Kind::str, 4);
    case 0xdc: return sized(Kind::array, 2);
    case 0xdd: return sized(Kind::array, 4);
    case 0xde: return sized(Kind::map, 2);
    case 0xdf: return sized(Kind::map, 4);
    // Every other marker is handled above, so 0xc1 is the only byte that reaches here.
    default:
      return std::unexpected(Error("invalid_data", "reserved MessagePack marker 0xc1"));
  }
}

Status Reader::skip() {
  // Values still to skip. Every value takes at least one byte, so a count
  // larger than what is left fails at once instead of looping.
  std::uint64_t pending = 1;
  while (pending > 0) {
    if (pending > remaining()) return eof();
    --pending;
    auto h = next();
    if (!h) return std::unexpected(std::move(h.error()));
    switch (h->kind) {
      case Kind::str: case Kind::bin: case Kind::ext: case Kind::float32: case Kind::float64:
        // next leaves these kinds' bytes unread, floats among them, so skipping has to consume
        // them here.
        if (auto p = payload(h->uint); !p) return std::unexpected(std::move(p.error()));
        break;
      // Each element of an array is one more value owed; a map of one key holding an array of two
      // adds 2, then the array adds 2 more.
      case Kind::array: pending += h->uint; break;
      // Map counts are pairs, so each entry owes a key and a value; counts read are at most 2^32 -
      // 1, so doubling one fits in 64 bits.
      case Kind::map: pending += 2 * h->uint; break;
      default: break;
    }
  }
  return {};
}

}  // namespace tosk_config::msgpack
