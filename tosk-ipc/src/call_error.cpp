/*
 * Builds and recognises the errors of a call to the daemon. A daemon refusal becomes an Error
 * whose code is the refusal code and whose innermost text is "code: message", and find splits that
 * text back apart. The timeout error shows its limit through short_duration.
 */
#include "tosk_ipc/call_error.h"

#include <fmt/format.h>

namespace tosk_ipc {

using tosk_protocol::Error;

Error daemon_closed() { return Error(std::string(daemon_closed_code), "daemon closed connection"); }

// Both the code and the exact innermost text must match, so a daemon refusal that happens to carry
// the same code does not count as a closed connection.
bool is_daemon_closed(const Error& e) {
  return e.code() == daemon_closed_code && e.innermost() == "daemon closed connection";
}

std::string IpcCallError::display() const { return fmt::format("{}: {}", code, msg); }

Error IpcCallError::to_error() const { return Error(code, display()); }

std::optional<IpcCallError> IpcCallError::find(const Error& e) {
  const std::string& inner = e.innermost();
  const std::string& code = e.code();
  // The size check keeps the compares in range. Example: code "timeout" with innermost "timeout:
  // no answer" gives msg "no answer", while innermost "timeout" alone gives nothing.
  if (inner.size() < code.size() + 2 || inner.compare(0, code.size(), code) != 0 ||
      inner.compare(code.size(), 2, ": ") != 0) {
    return std::nullopt;
  }
  return IpcCallError{code, inner.substr(code.size() + 2)};
}

namespace {

// `value` / `unit` with at most three decimals, trailing zeros dropped.
std::string scaled(std::int64_t value, std::int64_t unit, std::string_view suffix) {
  const std::int64_t whole = value / unit;
  // Truncates rather than rounds: 1'234'567ns in milliseconds gives whole 1 and frac 234, so
  // "1.234ms"; 1'500'000'000ns in seconds gives frac 500, trimmed to "5", so "1.5s".
  std::int64_t frac = (value % unit) * 1000 / unit;
  if (frac == 0) return fmt::format("{}{}", whole, suffix);
  std::string digits = fmt::format("{:03}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}{}", whole, digits, suffix);
}

}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // A negative duration prints as "0s".
  if (ns < 0) return "0s";
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "us");
  return fmt::format("{}ns", ns);
}

Error no_answer_within(std::chrono::nanoseconds limit) {
  return Error("timeout", fmt::format("daemon did not answer within {}", short_duration(limit)));
}

}  // namespace tosk_ipc
