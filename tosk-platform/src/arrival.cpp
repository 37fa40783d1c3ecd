/*
 * Tags a received file with how it arrived, as an extended attribute on the link itself rather
 * than its target, and reads the tag back.
 */
#include "tosk_platform/arrival.h"

#include <sys/xattr.h>

#include <array>
#include <string_view>

namespace tosk_platform::arrival {

namespace {

constexpr std::string_view tunnel_text = "tunnel";
constexpr std::string_view relay_text = "relay";

}  // namespace

bool mark(const std::filesystem::path& path, Arrival how) {
  const std::string_view text = how == Arrival::tunnel ? tunnel_text : relay_text;
  // Flag 0 creates or replaces the value; any failure returns false.
  return ::lsetxattr(path.c_str(), attribute, text.data(), text.size(), 0) == 0;
}

std::optional<Arrival> read(const std::filesystem::path& path) {
  // Anything longer than our own words is not ours.
  std::array<char, 16> buf{};
  const ssize_t n = ::lgetxattr(path.c_str(), attribute, buf.data(), buf.size());
  // A missing, empty or unreadable attribute, or one longer than 16 bytes (the call then fails),
  // reads as no tag.
  if (n <= 0) return std::nullopt;
  const std::string_view got(buf.data(), static_cast<std::size_t>(n));
  if (got == tunnel_text) return Arrival::tunnel;
  if (got == relay_text) return Arrival::relay;
  return std::nullopt;
}

}  // namespace tosk_platform::arrival
