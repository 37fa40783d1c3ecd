#include "tosk_protocol/log.h"

#include "tosk_protocol/display.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace tosk_protocol::log {

namespace {

std::atomic<int> max_level{static_cast<int>(Level::warn)};
std::atomic<bool> initialised{false};
std::atomic<Sink> sink{nullptr};
std::mutex stderr_mutex;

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
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          append_display(out, x);
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, ByteView>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(' ');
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

void init(Level level) {
  bool expected = false;
  if (initialised.compare_exchange_strong(expected, true)) max_level.store(static_cast<int>(level));
}

bool enabled(Level level) { return static_cast<int>(level) >= max_level.load(std::memory_order_relaxed); }

std::string format_line(std::int64_t unix_secs, Level level, std::string_view message,
                        std::span<const Field> fields) {
  if (unix_secs < 0) unix_secs = 0;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(unix_secs / 86400, y, mo, d);
  const std::int64_t sod = unix_secs % 86400;
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [{}] ", y, mo, d, sod / 3600,
                                 sod / 60 % 60, sod % 60, level_name(level));
  append_display(line, message);
  bool written = !message.empty();
  for (const auto& f : fields) {
    if (written) line += ", ";
    line += f.name;
    line.push_back('=');
    append_value(line, f.value);
    written = true;
  }
  return line;
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = format_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                                 level, message, std::span(fields.begin(), fields.size()));
  line.push_back('\n');
  if (Sink s = sink.load()) {
    s(line);
    return;
  }
  std::lock_guard lock(stderr_mutex);
  // A line that cannot be written (the reader went away) is dropped; logging
  // never stops the program.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    std::clearerr(stderr);
  }
}

void set_sink_for_tests(Sink s) { sink.store(s); }

}  // namespace tosk_protocol::log
