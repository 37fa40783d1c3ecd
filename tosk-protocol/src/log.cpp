/*
 * Formats log events into single lines of the form `YYYY-MM-DDTHH:MM:SSZ [LEVEL] message,
 * name=value` and writes each one either to a test sink or to standard error. One process-wide
 * subscriber is installed by `init`; until then `subscriber()` hands out a static warn-level one.
 * `keep_file_under` can bind standard error, and standard output when it shares the same file, to
 * a `LogFile` that is turned over before a line would push it past a byte limit. If turning over
 * fails, one error line is written and the bound is dropped. `write` filters by level and callsite
 * interest before any formatting is done.
 */
#include "tosk_protocol/log.h"
#include "tosk_protocol/log_file.h"

#include "tosk_protocol/display.h"
#include "tosk_protocol/error.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace tosk_protocol::log {

namespace {

// Set once by `init`; the subscriber is never freed, since events may still
// arrive from other threads while the process ends.
std::atomic<TinySubscriber*> installed{nullptr};
// When set, every event line goes to this function instead of standard error, skipping both the
// mutex and the file bound.
std::atomic<Sink> sink{nullptr};
// Serializes writes to standard error and every read or change of `bounded_file`, so lines from
// different threads never interleave.
std::mutex stderr_mutex;
// The file standard error writes to, when it is kept under a bound; set
// once, used and dropped under `stderr_mutex`.
LogFile* bounded_file = nullptr;

// The final return covers a value that is none of the five enumerators.
constexpr std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "WARN";
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01 so the leap day ends the year, then splits the count into
  // 400-year eras of 146097 days. Example: z=0 becomes 719468, giving era=4, doe=135080, yoe=369,
  // doy=306, mp=10, so d=1, m=1 and y=369+1600+1=1970.
  z += 719468;
  // For negative z, this rounds the era toward minus infinity rather than toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

template <class U>
void append_decimal_128(std::string& out, U v) {
  // Builds the digits least significant first into a 40-byte buffer, which is enough for the 39
  // digits of a 128-bit value. Negating through `0 - cast` gives the magnitude even for the most
  // negative signed value. Example: -105 stores "501" and is appended as "-105".
  const bool negative = v < 0;
  Uint128 magnitude = negative ? Uint128(0) - static_cast<Uint128>(v) : static_cast<Uint128>(v);
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
}

// Strings, error messages and Debug text go through `append_display`; byte views print as `[0a
// ff]`; every other alternative is printed by fmt's `{}`.
void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          append_display(out, x);
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, Int128> || std::is_same_v<X, Uint128>) {
          append_decimal_128(out, x);
        } else if constexpr (std::is_same_v<X, const Error*>) {
          append_display(out, x->message());
        } else if constexpr (std::is_same_v<X, Debug>) {
          append_display(out, x.text);
        } else if constexpr (std::is_same_v<X, ByteView>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(' ');
            // Each byte is written as two lowercase hex digits, separated by single spaces.
            fmt::format_to(std::back_inserter(out), "{:02x}", x[i]);
          }
          out.push_back(']');
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

}  // namespace

// Matching ignores case and accepts either a name or a digit from 1 to 5. A missing or unknown
// value gives warn. Examples: "DEBUG" gives debug, "4" gives debug, "7" gives warn.
Level parse_level(std::optional<std::string_view> text) {
  if (!text) return Level::warn;
  std::string lower(*text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "5") return Level::trace;
  if (lower == "debug" || lower == "4") return Level::debug;
  if (lower == "info" || lower == "3") return Level::info;
  if (lower == "warn" || lower == "2") return Level::warn;
  if (lower == "error" || lower == "1") return Level::error;
  return Level::warn;
}

// The message field is appended bare, and any other field as `name=value`. A ", " goes before a
// named field only once something has been written, so message-first order gives "hi, a=1".
void MsgVisitor::record(const Field& field) {
  if (field.name == message_field) {
    append_value(line_, field.value);
  } else {
    if (written_) line_ += ", ";
    line_ += field.name;
    line_.push_back('=');
    append_value(line_, field.value);
  }
  written_ = true;
}

// A relaxed increment is enough here: ids only need to be distinct, not ordered against other
// memory.
SpanId TinySubscriber::new_span() { return next_span_id_.fetch_add(1, std::memory_order_relaxed); }

// The time is read once and used both for the line and for any turnover error line.
void TinySubscriber::event(const Event& event) const {
  if (!enabled(event.level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = format_event(std::chrono::duration_cast<std::chrono::seconds>(now).count(), event);
  line.push_back('\n');
  // The sink path returns before taking the lock, so the file bound never sees these lines.
  if (Sink s = sink.load()) {
    s(line);
    return;
  }
  std::lock_guard lock(stderr_mutex);
  if (bounded_file != nullptr) {
    // Only a failed turnover returns text. In that case the error is written once, and the bound
    // is deleted so later lines append to the current file without further size checks.
    if (auto failed = bounded_file->before_write(line.size())) {
      // Said once, in the file that now grows on.
      const Field fields[] = {{"error", *failed}};
      const std::string told =
          format_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), Level::error,
                      "the log file could not be turned over; it grows from here on", fields) +
          "\n";
      (void)std::fwrite(told.data(), 1, told.size(), stderr);
      delete bounded_file;
      bounded_file = nullptr;
    }
  }
  // A line that cannot be written (the reader went away) is dropped; logging
  // never stops the program.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    std::clearerr(stderr);
  }
}

// A second call returns true and leaves the first bound in place. Both streams are flushed first
// so buffered output lands before the descriptors may be re-pointed. The call returns false when
// `watch` finds that stderr is not the regular file at `path`.
bool keep_file_under(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::lock_guard lock(stderr_mutex);
  if (bounded_file != nullptr) return true;
  std::fflush(stderr);
  std::fflush(stdout);
  auto file = LogFile::watch(path, max_bytes, STDERR_FILENO, STDOUT_FILENO);
  if (!file) return false;
  // Kept for the life of the process, like the subscriber: lines may come
  // from other threads while it ends.
  bounded_file = new LogFile(std::move(*file));
  return true;
}

// Used for level checks and events until `init` installs a subscriber.
TinySubscriber& subscriber() {
  static TinySubscriber before_init(Level::warn);
  TinySubscriber* s = installed.load(std::memory_order_acquire);
  return s ? *s : before_init;
}

// The first successful compare-exchange wins. A thread that loses the race deletes its own
// subscriber, and the level it passed is ignored.
void init(Level level) {
  if (installed.load(std::memory_order_acquire)) return;
  auto* fresh = new TinySubscriber(level);
  TinySubscriber* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

bool enabled(Level level) { return subscriber().enabled(level); }

// A negative time is clamped to the epoch. Example: 86461 seconds gives day 1, which is
// 1970-01-02, and second-of-day 61, which is 00:01:01.
std::string format_event(std::int64_t unix_secs, const Event& event) {
  if (unix_secs < 0) unix_secs = 0;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(unix_secs / 86400, y, mo, d);
  const std::int64_t sod = unix_secs % 86400;
  MsgVisitor visitor;
  for (const auto& f : event.fields) visitor.record(f);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [{}] {}", y, mo, d, sod / 3600, sod / 60 % 60,
                     sod % 60, level_name(event.level), visitor.line());
}

namespace {

// The usual order: the message first, then the fields. An empty message is
// how callers of the short form say "no message".
std::vector<Field> message_then(std::string_view message, std::span<const Field> fields) {
  // One extra slot is reserved for the message field.
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  // An empty message adds no message field, so the line holds only `name=value` pairs.
  if (!message.empty()) all.emplace_back(message_field, message);
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}

}  // namespace

// Formats straight from the given time and level, without the level filter or subscriber. The
// turnover error line is built this way.
std::string format_line(std::int64_t unix_secs, Level level, std::string_view message,
                        std::span<const Field> fields) {
  const auto all = message_then(message, fields);
  return format_event(unix_secs, Event{level, all});
}

// The event is dropped when its callsite's interest is never or when the subscriber rejects it.
void write(const Event& event) {
  TinySubscriber& s = subscriber();
  if (s.register_callsite(event.level) == Interest::never || !s.event_enabled(event)) return;
  s.event(event);
}

// The level is checked first so that filtered calls never build the field vector.
void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  const auto all = message_then(message, std::span(fields.begin(), fields.size()));
  write(Event{level, all});
}

// Passing null sends lines back to standard error.
void set_sink_for_tests(Sink s) { sink.store(s); }

}  // namespace tosk_protocol::log
