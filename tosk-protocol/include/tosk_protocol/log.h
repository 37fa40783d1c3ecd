// The log facade and its one-line writer. Every enabled event becomes one line
// on standard error:
//
//   2024-05-01T09:30:00Z [WARN] relay link lost, attempt=3
//
// The level is set once at start (`init`); lines from different threads never
// interleave. Text values have their control characters escaped, so a
// peer-supplied line feed cannot forge a line. Never pass a token, sign-in key
// or secret key as a value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A level name in any case (trace … error) or a number 1 (error) … 5
// (trace), surrounding white space not allowed; anything else, or nothing,
// gives warn.
Level parse_level(std::optional<std::string_view> text);

// Sets the most verbose level written. Only the first call has effect.
void init(Level max_level);
bool enabled(Level level);

// A field value: text, integers, a float, a flag or a byte string.
using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, ByteView>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, ByteView v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

// The line for one event (without writing it): time, level, message, then
// ", name=value" per field. Pure; `unix_secs` below 0 prints as the epoch.
std::string format_line(std::int64_t unix_secs, Level level, std::string_view message,
                        std::span<const Field> fields);

// Writes one event if its level is enabled.
void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, m, f); }

// Tests capture lines instead of standard error. Set before any logging.
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace tosk_protocol::log
