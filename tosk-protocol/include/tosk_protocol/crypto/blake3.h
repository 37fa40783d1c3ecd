// BLAKE3: hashing, keyed hashing, key derivation and extendable output, all
// through one incremental hasher. Whole chunks are hashed several at a time
// with SSE4.1 or AVX2 when the CPU has them (chosen at run time); the result
// never depends on the path taken. A hasher is a plain value, safe to copy
// and to use from one thread at a time; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::crypto {

inline constexpr std::size_t blake3_out_len = 32;
inline constexpr std::size_t blake3_key_len = 32;
using Blake3Hash = ByteArray<blake3_out_len>;

// How whole chunks are compressed; all give the same bytes.
enum class Blake3Backend { portable, sse41, avx2 };
std::string_view name(Blake3Backend b);
// The backends this CPU can run, portable first and the fastest last.
std::vector<Blake3Backend> blake3_backends();

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, blake3_key_len> key);
  // Key derivation: the context string is hashed first; then feed the key
  // material through update().
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  // The state holds key material in keyed and derive modes.
  ~Blake3();

  // Pins the backend (tests and benchmarks); it must be one of
  // blake3_backends().
  Blake3& use_backend(Blake3Backend b);

  Blake3& update(ByteView input);
  Blake3& update(std::string_view input) { return update(as_bytes(input)); }

  // The output so far; the hasher may keep taking input afterwards.
  Blake3Hash finalize() const;
  // Any number of output bytes, starting `offset` bytes into the output
  // stream; the first 32 bytes at offset 0 equal finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t offset = 0) const;

  using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                              std::size_t blocks, const std::uint32_t key[8],
                              std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                              std::uint8_t flags_start, std::uint8_t flags_end,
                              std::uint8_t* out);

 private:
  Blake3(const std::uint32_t key[8], std::uint8_t flags);

  struct Chunk {
    std::uint32_t cv[8];
    std::uint64_t counter = 0;
    std::uint8_t block[64] = {};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_done = 0;
    std::size_t len() const { return 64 * std::size_t{blocks_done} + block_len; }
  };
  // Output node not yet compressed: a chunk's last block or a parent.
  struct Node {
    std::uint32_t cv[8];
    std::uint8_t block[64];
    std::uint64_t counter;
    std::uint8_t block_len;
    std::uint8_t flags;
  };

  void reset_chunk(std::uint64_t counter);
  void chunk_update(ByteView input);
  Node chunk_node() const;
  // Pushes the chaining value of a finished, aligned subtree of `chunks`
  // chunks (a power of two), merging the subtrees it completes.
  void push_subtree(const std::uint8_t cv[32], std::uint64_t chunks);
  // Chaining value of `chunks` whole chunks (a power of two) at `input`.
  void subtree_cv(const std::uint8_t* input, std::uint64_t chunks, std::uint8_t out[32]) const;
  Node root_node() const;

  std::uint32_t key_[8];
  std::uint8_t flags_;
  HashManyFn hash_many_;
  Chunk chunk_;
  // One entry per level of the tree: 2^64 bytes are 2^54 chunks.
  std::uint8_t stack_len_ = 0;
  std::uint8_t stack_[54][32];
};

Blake3Hash blake3(ByteView input);
Blake3Hash blake3_keyed(std::span<const std::uint8_t, blake3_key_len> key, ByteView input);
// Key derivation with a 32-byte output.
Blake3Hash blake3_derive_key(std::string_view context, ByteView material);
// Key derivation into any number of bytes (e.g. straight into a Secret).
void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out);

}  // namespace tosk_protocol::crypto
