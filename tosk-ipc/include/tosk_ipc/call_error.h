// The failures of the client library that callers branch on, found again in
// an error chain:
//   - the daemon closed the connection while a request waited ("daemon closed
//     connection", code "daemon_closed"); the wait command re-attaches on it;
//   - the daemon answered a request with ok = false (`IpcCallError`): the
//     error keeps the daemon's code, and its innermost phrase reads
//     "{code}: {message}". No other error of this library starts its
//     innermost phrase with its own code and ": ", which is what tells the two
//     apart.
// Plain values; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_ipc {

inline constexpr std::string_view daemon_closed_code = "daemon_closed";

tosk_protocol::Error daemon_closed();
bool is_daemon_closed(const tosk_protocol::Error& e);

struct IpcCallError {
  std::string code;
  std::string msg;

  // "{code}: {msg}".
  std::string display() const;
  tosk_protocol::Error to_error() const;
  // The daemon's refusal carried by `e`, if it is one.
  static std::optional<IpcCallError> find(const tosk_protocol::Error& e);

  friend bool operator==(const IpcCallError&, const IpcCallError&) = default;
};

// A time limit in short notation: "30s", "1.5s", "250ms", "20us".
std::string short_duration(std::chrono::nanoseconds d);

// "daemon did not answer within {}", code "timeout".
tosk_protocol::Error no_answer_within(std::chrono::nanoseconds limit);

}  // namespace tosk_ipc
