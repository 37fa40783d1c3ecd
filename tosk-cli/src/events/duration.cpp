/*
 * Parses the time arguments for events: plain unsigned numbers, compound durations such as
 * "1h30m", and since values. A since value is either an absolute count in the same
 * milliseconds-since-epoch unit as now, or a duration measured back from now. Digit runs are read
 * with an overflow check. Unit products and the running total saturate at the largest uint64
 * instead of failing. Errors use the "invalid_duration" code and quote the whole character at the
 * bad position.
 */
#include "tosk_cli/events/duration.h"

#include <chrono>
#include <fmt/format.h>
#include <limits>

namespace tosk_cli::events {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

tosk_protocol::Error bad_duration(std::string message) {
  return tosk_protocol::Error("invalid_duration", std::move(message));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only; false on overflow.
bool read_digits(std::string_view digits, std::uint64_t& out) {
  out = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks that out*10 + d fits before computing it. Example: with out = 1844674407370955161 and
    // d = 6, (max - 6) / 10 = 1844674407370955160 is less than out, so this returns false.
    if (out > (max_u64 - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// The whole character at `at`, so an error never shows half of a UTF-8
// sequence.
std::string_view char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The sequence length comes from the lead byte: below 0xC0 (ASCII or a stray continuation byte)
  // it is 1, then 2, 3 or 4. The loop stops early at the end of text or at a non-continuation
  // byte.
  std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  std::size_t k = 1;
  while (k < n && at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80) ++k;
  return text.substr(at, k);
}

std::uint64_t unit_ms(char unit) {
  switch (unit) {
    case 'd': return 86'400'000;
    case 'h': return 3'600'000;
    case 'm': return 60'000;
    case 's': return 1'000;
    // 0 marks an unknown unit; no real unit maps to 0.
    default: return 0;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One leading '+' is allowed. A lone "+" becomes empty and is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  if (!read_digits(text, value)) return std::nullopt;
  return value;
}

tosk_protocol::Result<std::uint64_t> parse_duration_ms(std::string_view text) {
  if (text.empty()) return std::unexpected(bad_duration("empty duration"));
  std::uint64_t total = 0;
  std::size_t at = 0;
  // Each pass reads one number and one unit letter. Example: "1h30m" adds 1 × 3,600,000 and then
  // 30 × 60,000, for a total of 5,400,000.
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    // Digits running to the end mean the last number had no unit, as in "90" or "1h30".
    if (end == text.size()) {
      return std::unexpected(
          bad_duration(fmt::format("duration '{}' has a trailing number with no unit (use s/m/h/d)", text)));
    }
    // No digits before a non-digit, as in "h" or the "x" in "1hx".
    if (end == at) {
      return std::unexpected(
          bad_duration(fmt::format("expected a number before '{}' in duration '{}'", char_at(text, end), text)));
    }
    std::uint64_t number = 0;
    if (!read_digits(text.substr(at, end - at), number)) {
      return std::unexpected(bad_duration("number too large to fit in target type"));
    }
    const std::uint64_t unit = unit_ms(text[end]);
    if (unit == 0) {
      return std::unexpected(
          bad_duration(fmt::format("unknown unit '{}' in duration '{}' (use s/m/h/d)", char_at(text, end), text)));
    }
    // An oversized product or sum clamps to the largest uint64 rather than wrapping, so a huge
    // duration reaches back to time 0 in parse_since.
    const std::uint64_t part = number > max_u64 / unit ? max_u64 : number * unit;
    total = part > max_u64 - total ? max_u64 : total + part;
    at = end + char_at(text, end).size();
  }
  return total;
}

tosk_protocol::Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now_ms) {
  // A bare number is taken as an absolute time; only text that is not one is read as a duration.
  // Example: with now 10,000 and "5s", the result is 5,000.
  if (const auto absolute = parse_unsigned(text)) return *absolute;
  auto back = parse_duration_ms(text);
  if (!back) return std::unexpected(std::move(back.error()));
  // A duration longer than now clamps to 0 instead of wrapping.
  return *back > now_ms ? 0 : now_ms - *back;
}

tosk_protocol::Result<std::uint64_t> parse_since(std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock reading before the epoch is treated as 0.
  return parse_since(text, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

}  // namespace tosk_cli::events
