// The log facade and its one-line writer. Every enabled event becomes one line
// on standard error:
//
//   2024-05-01T09:30:00Z [WARN] relay link lost, attempt=3
//
// Events go to one process-wide subscriber, `TinySubscriber`, installed once at
// start (`init`); lines from different threads never interleave. Spans are
// handed ids but never shown. Text values have their control characters
// escaped, so a peer-supplied line feed cannot forge a line. Never pass a
// token, sign-in key or secret key as a value. Thread-safe throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol {
class Error;
}

namespace tosk_protocol::log {

__extension__ using Int128 = __int128;
__extension__ using Uint128 = unsigned __int128;

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A level name in any case (trace … error) or a number 1 (error) … 5
// (trace), surrounding white space not allowed; anything else, or nothing,
// gives warn.
Level parse_level(std::optional<std::string_view> text);

// Installs a subscriber writing `max_level` and more severe events as the
// process-wide default. Only the first call has effect.
void init(Level max_level);
bool enabled(Level level);

// A value its caller already rendered in its debug form; written as it is.
struct Debug {
  std::string_view text;
};

// A field value: text, 64- and 128-bit integers, a float, a flag, a byte
// string, an error (written in its display form) or a debug form. Views and
// the error pointer only need to outlive the call that logs them.
using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, Int128, Uint128, double, bool,
                           ByteView, const Error*, Debug>;

// The field that holds an event's message; it is written as its value alone.
inline constexpr std::string_view message_field = "message";

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, ByteView v) : name(n), value(v) {}
  Field(std::string_view n, const Error& v) : name(n), value(&v) {}
  Field(std::string_view n, Debug v) : name(n), value(v) {}
  Field(std::string_view n, Int128 v) : name(n), value(v) {}
  Field(std::string_view n, Uint128 v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

// One event: its level and its fields in their own order. A field named
// "message" may stand anywhere among them, or be missing.
struct Event {
  Level level;
  std::span<const Field> fields;
};

// Builds the field part of a line. The message is written as its value
// alone; any other field as ", name=value", without the separator before
// the first thing written. An empty message still counts as written.
class MsgVisitor {
 public:
  void record(const Field& field);
  const std::string& line() const { return line_; }
  std::string take() && { return std::move(line_); }

 private:
  std::string line_;
  bool written_ = false;
};

// Whether a callsite's events are ever wanted.
enum class Interest : std::uint8_t { never, always };

using SpanId = std::uint64_t;

// The process-wide receiver of events: writes each enabled event as one line
// to standard error (or the test sink). Spans get ids from 1 and are otherwise
// ignored. Thread-safe; the span counter is its only mutable state.
class TinySubscriber {
 public:
  explicit TinySubscriber(Level max_level) : max_level_(max_level) {}

  Level max_level() const { return max_level_; }
  Interest register_callsite(Level level) const { return enabled(level) ? Interest::always : Interest::never; }
  bool enabled(Level level) const { return level >= max_level_; }
  // The per-event second check: a registered callsite is always wanted.
  bool event_enabled(const Event&) const { return true; }
  std::optional<Level> max_level_hint() const { return std::nullopt; }

  void event(const Event& event) const;

  // Never 0.
  SpanId new_span();
  void record(SpanId, std::span<const Field>) const {}
  void record_follows_from(SpanId, SpanId) const {}
  void enter(SpanId) const {}
  void exit(SpanId) const {}
  void drop_span(SpanId) const {}
  SpanId clone_span(SpanId id) const { return id; }
  bool try_close(SpanId) const { return false; }
  std::optional<SpanId> current_span() const { return std::nullopt; }

 private:
  Level max_level_;
  std::atomic<std::uint64_t> next_span_id_{1};
};

// The installed subscriber; before `init`, a warn-level one that `init` can
// still replace.
TinySubscriber& subscriber();

// The line for one event (without writing it): time, level, then the fields
// as `MsgVisitor` writes them. Pure; `unix_secs` below 0 prints as the epoch.
std::string format_event(std::int64_t unix_secs, const Event& event);

// The same for the usual order: the message first (left out when empty), then
// the fields.
std::string format_line(std::int64_t unix_secs, Level level, std::string_view message,
                        std::span<const Field> fields);

// Writes one event if its level is enabled.
void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
void write(const Event& event);

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, m, f); }

// Tests capture lines instead of standard error. Set before any logging.
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace tosk_protocol::log
