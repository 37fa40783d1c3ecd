// Hostile list counts must fail before any room is reserved for them. The
// address sanitizer's allocation hooks watch the request sizes on the calling
// thread, so these checks run in sanitizer builds and are skipped elsewhere.
#include <gtest/gtest.h>

#include <cstddef>

#include "tosk_protocol/event.h"
#include "tosk_protocol/hex.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOSK_WATCH_ALLOCATIONS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#else
#define TOSK_WATCH_ALLOCATIONS 0
#endif

namespace {

thread_local bool watching = false;
thread_local std::size_t largest_request = 0;

[[maybe_unused]] void on_malloc(const volatile void*, std::size_t n) {
  if (watching && n > largest_request) largest_request = n;
}
[[maybe_unused]] void on_free(const volatile void*) {}

bool watch_installed() {
#if TOSK_WATCH_ALLOCATIONS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) > 0;
  return installed;
#else
  return false;
#endif
}

}  // namespace

namespace tosk_protocol::wire {
namespace {

// Decodes `hex` as T while watching allocations; returns the largest request.
template <class T>
std::size_t largest_while_decoding(std::string_view hex, Decoded<T>& out) {
  const Bytes bytes = *hex::decode_vec(hex);
  largest_request = 0;
  watching = true;
  out = decode<T>(bytes);
  watching = false;
  return largest_request;
}

template <class T>
void expect_refused_without_reserving(std::string_view hex, std::string_view name) {
  Decoded<T> got;
  const std::size_t largest = largest_while_decoding<T>(hex, got);
  EXPECT_EQ(got, std::unexpected(DecodeErrc::unexpected_end)) << name;
  EXPECT_LT(largest, 64u) << name;
}

constexpr std::string_view u64_max = "ffffffffffffffffff01";
constexpr std::string_view million = "c0843d";

TEST(HostileCounts, FailWithoutReserving) {
  if (!watch_installed()) GTEST_SKIP() << "allocations are watched in sanitizer builds";
  for (std::string_view count : {u64_max, million}) {
    const std::string n(count);
    expect_refused_without_reserving<EventList>(n, "event list");
    expect_refused_without_reserving<EventMap>(n, "event map");
    expect_refused_without_reserving<WireEvent>("02" "022337" "00" "00" "00" + n, "roster members");
    expect_refused_without_reserving<WireEvent>("0c" + n, "room list");
    expect_refused_without_reserving<EventMap>("01" "0161" + n, "list inside a map");
    expect_refused_without_reserving<std::vector<payloads::ContactTrust>>(n, "contacts");
    expect_refused_without_reserving<std::vector<payloads::TransferSummary>>(n, "transfers");
    expect_refused_without_reserving<std::vector<RoomListItem>>(n, "room list items");
  }
}

TEST(HostileCounts, HonestCountsStillReserve) {
  if (!watch_installed()) GTEST_SKIP() << "allocations are watched in sanitizer builds";
  // The watch works: an honest count of 100 events reserves room for them.
  std::string hex = "64";
  for (int i = 0; i < 100; ++i) hex += "0b01";
  Decoded<EventList> got;
  const std::size_t largest = largest_while_decoding<EventList>(hex, got);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 100u);
  EXPECT_GE(largest, 100 * sizeof(WireEvent));
}

}  // namespace
}  // namespace tosk_protocol::wire
