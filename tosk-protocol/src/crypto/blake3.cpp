// The incremental BLAKE3 tree hasher. Input is cut into 1 KiB chunks; chunk
// chaining values are merged pairwise into parents. The hasher keeps the
// chunk being filled and a stack with one chaining value per finished
// subtree on the left edge. Whole chunks that are surely not the last are
// hashed in batches through the backend, so the SIMD paths see many at once.
#include "tosk_protocol/crypto/blake3.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "blake3_impl.h"

namespace tosk_protocol::crypto {

using namespace blake3_impl;

namespace {

// Chunks per batch: enough to fill every SIMD lane many times over while the
// batch's chaining values (32 bytes each) stay on the stack.
constexpr std::uint64_t max_batch_chunks = 64;

Blake3::HashManyFn backend_fn(Blake3Backend b) {
  switch (b) {
    case Blake3Backend::avx2: return hash_many_avx2;
    case Blake3Backend::sse41: return hash_many_sse41;
    case Blake3Backend::portable: break;
  }
  return hash_many_portable;
}

bool cpu_has(Blake3Backend b) {
#if defined(__x86_64__)
  switch (b) {
    case Blake3Backend::avx2: return __builtin_cpu_supports("avx2");
    case Blake3Backend::sse41: return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::portable: return true;
  }
  return false;
#else
  return b == Blake3Backend::portable;
#endif
}

Blake3::HashManyFn best_backend() {
  static const Blake3::HashManyFn fn = backend_fn(blake3_backends().back());
  return fn;
}

void words_to_bytes(const std::uint32_t* w, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) store32(out + 4 * i, w[i]);
}

}  // namespace

std::string_view name(Blake3Backend b) {
  switch (b) {
    case Blake3Backend::avx2: return "avx2";
    case Blake3Backend::sse41: return "sse41";
    case Blake3Backend::portable: break;
  }
  return "portable";
}

std::vector<Blake3Backend> blake3_backends() {
  std::vector<Blake3Backend> out;
  for (auto b : {Blake3Backend::portable, Blake3Backend::sse41, Blake3Backend::avx2}) {
    if (cpu_has(b)) out.push_back(b);
  }
  return out;
}

Blake3::Blake3() : Blake3(iv, 0) {}

Blake3::Blake3(const std::uint32_t key[8], std::uint8_t flags)
    : flags_(flags), hash_many_(best_backend()) {
  std::memcpy(key_, key, sizeof key_);
  reset_chunk(0);
}

Blake3::~Blake3() {
  // Only keyed and derive modes hold secrets; plain hashing skips the wipe.
  if (flags_ != 0) sodium_memzero(this, sizeof *this);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, blake3_key_len> key) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  Blake3 h(words, keyed_hash);
  sodium_memzero(words, sizeof words);
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 ctx(iv, derive_key_context);
  ctx.update(context);
  Blake3Hash context_key = ctx.finalize();
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(context_key.data() + 4 * i);
  Blake3 h(words, derive_key_material);
  sodium_memzero(words, sizeof words);
  sodium_memzero(context_key.data(), context_key.size());
  return h;
}

Blake3& Blake3::use_backend(Blake3Backend b) {
  assert(cpu_has(b));
  hash_many_ = cpu_has(b) ? backend_fn(b) : hash_many_portable;
  return *this;
}

void Blake3::reset_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
}

// Takes at most what fills the chunk. A full block is compressed only once
// more input follows, because the chunk's last block is compressed with
// different flags (and perhaps as the root).
void Blake3::chunk_update(ByteView input) {
  while (!input.empty()) {
    if (chunk_.block_len == block_len) {
      std::uint8_t f = flags_ | (chunk_.blocks_done == 0 ? chunk_start : 0);
      std::uint32_t full[16];
      compress(chunk_.cv, chunk_.block, block_len, chunk_.counter, f, full);
      std::memcpy(chunk_.cv, full, sizeof chunk_.cv);
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
    }
    std::size_t take = std::min(block_len - chunk_.block_len, input.size());
    std::memcpy(chunk_.block + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

Blake3::Node Blake3::chunk_node() const {
  Node n;
  std::memcpy(n.cv, chunk_.cv, sizeof n.cv);
  std::memset(n.block, 0, sizeof n.block);
  std::memcpy(n.block, chunk_.block, chunk_.block_len);
  n.counter = chunk_.counter;
  n.block_len = chunk_.block_len;
  n.flags = flags_ | chunk_end | (chunk_.blocks_done == 0 ? chunk_start : 0);
  return n;
}

void Blake3::push_subtree(const std::uint8_t cv[32], std::uint64_t chunks) {
  std::uint8_t block[64];
  std::memcpy(block + 32, cv, 32);
  // Each trailing zero bit of the new chunk total (in units of this
  // subtree) closes one more subtree: merge it with the stack's top.
  std::uint64_t total = (chunk_.counter + chunks) >> std::countr_zero(chunks);
  while ((total & 1) == 0) {
    std::memcpy(block, stack_[--stack_len_], 32);
    std::uint32_t full[16];
    compress(key_, block, block_len, 0, flags_ | parent, full);
    words_to_bytes(full, 8, block + 32);
    total >>= 1;
  }
  std::memcpy(stack_[stack_len_++], block + 32, 32);
}

void Blake3::subtree_cv(const std::uint8_t* input, std::uint64_t chunks,
                        std::uint8_t out[32]) const {
  const std::uint8_t* ptrs[max_batch_chunks];
  std::uint8_t cvs[2][max_batch_chunks * 32];
  for (std::uint64_t i = 0; i < chunks; ++i) ptrs[i] = input + i * chunk_len;
  hash_many_(ptrs, chunks, chunk_len / block_len, key_, chunk_.counter, true, flags_,
             chunk_start, chunk_end, cvs[0]);
  int cur = 0;
  for (std::uint64_t n = chunks; n > 1; n /= 2) {
    for (std::uint64_t i = 0; i < n / 2; ++i) ptrs[i] = cvs[cur] + 64 * i;
    hash_many_(ptrs, n / 2, 1, key_, 0, false, flags_ | parent, 0, 0, cvs[1 - cur]);
    cur = 1 - cur;
  }
  std::memcpy(out, cvs[cur], 32);
}

Blake3& Blake3::update(ByteView input) {
  if (chunk_.len() > 0) {
    std::size_t take = std::min(chunk_len - chunk_.len(), input.size());
    chunk_update(input.first(take));
    input = input.subspan(take);
    if (input.empty()) return *this;
    // The chunk is full and more input follows, so it is not the root.
    Node n = chunk_node();
    std::uint32_t full[16];
    compress(n.cv, n.block, n.block_len, n.counter, n.flags, full);
    std::uint8_t cv[32];
    words_to_bytes(full, 8, cv);
    push_subtree(cv, 1);
    reset_chunk(chunk_.counter + 1);
  }
  // Batches of whole chunks, each a power of two aligned to its size in the
  // tree, and never the input's last chunk (that one may be the root).
  while (input.size() > chunk_len) {
    std::uint64_t fit = std::bit_floor((input.size() - 1) / chunk_len);
    std::uint64_t align = chunk_.counter == 0 ? max_batch_chunks
                                              : (chunk_.counter & (~chunk_.counter + 1));
    std::uint64_t n = std::min({fit, align, max_batch_chunks});
    std::uint8_t cv[32];
    subtree_cv(input.data(), n, cv);
    push_subtree(cv, n);
    reset_chunk(chunk_.counter + n);
    input = input.subspan(n * chunk_len);
  }
  chunk_update(input);
  return *this;
}

Blake3::Node Blake3::root_node() const {
  Node n = chunk_node();
  for (int i = stack_len_ - 1; i >= 0; --i) {
    std::uint32_t full[16];
    compress(n.cv, n.block, n.block_len, n.counter, n.flags, full);
    std::memcpy(n.block, stack_[i], 32);
    words_to_bytes(full, 8, n.block + 32);
    std::memcpy(n.cv, key_, sizeof n.cv);
    n.counter = 0;
    n.block_len = block_len;
    n.flags = flags_ | parent;
  }
  return n;
}

Blake3Hash Blake3::finalize() const {
  Blake3Hash out;
  finalize_xof(out);
  return out;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out, std::uint64_t offset) const {
  Node n = root_node();
  std::uint64_t block_index = offset / block_len;
  std::size_t skip = offset % block_len;
  while (!out.empty()) {
    std::uint32_t full[16];
    compress(n.cv, n.block, n.block_len, block_index, n.flags | root, full);
    std::uint8_t bytes[64];
    words_to_bytes(full, 16, bytes);
    std::size_t take = std::min(out.size(), block_len - skip);
    std::memcpy(out.data(), bytes + skip, take);
    out = out.subspan(take);
    skip = 0;
    ++block_index;
    if (flags_ != 0) {
      sodium_memzero(full, sizeof full);
      sodium_memzero(bytes, sizeof bytes);
    }
  }
  // The root node may hold the last block of key material.
  if (flags_ != 0) sodium_memzero(&n, sizeof n);
}

Blake3Hash blake3(ByteView input) { return Blake3().update(input).finalize(); }

Blake3Hash blake3_keyed(std::span<const std::uint8_t, blake3_key_len> key, ByteView input) {
  return Blake3::keyed(key).update(input).finalize();
}

Blake3Hash blake3_derive_key(std::string_view context, ByteView material) {
  return Blake3::derive_key(context).update(material).finalize();
}

void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out) {
  Blake3::derive_key(context).update(material).finalize_xof(out);
}

}  // namespace tosk_protocol::crypto
