/*
 * Writes a finished Report to a stream in the chosen output format. present dispatches on the
 * report's variant: plain lines, a JSON value, raw response bytes, a stream request handed to
 * stream::execute, a completion script, or a bare Ok. present_now renders into a buffer and then
 * writes it to stdout, so a report that fails while rendering puts nothing on stdout.
 * present_then_end ends the process with the given code once the write has succeeded. Write
 * failures come back as "io" errors.
 */
#include "tosk_cli/report/present.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tosk_cli/completions.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/report/debug_form.h"
#include "tosk_cli/stream/execute.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::report {

namespace {

using tosk_protocol::Status;

// Checks the stream state after the write, so a stream that had already failed also reports
// failure.
Status put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return tosk_protocol::fail("io", "write the report");
  return {};
}

Status put_line(std::ostream& out, std::string text) {
  text += '\n';
  return put(out, text);
}

}  // namespace

// Output is compact (-1) or uses a two-space indent. Strict handling makes invalid UTF-8 throw,
// and any dump exception yields an empty string, so the caller writes a blank line.
std::string json_text(const tosk_protocol::Json& value, bool pretty) {
  try {
    return value.dump(pretty ? 2 : -1, ' ', false, tosk_protocol::Json::error_handler_t::strict);
  } catch (const tosk_protocol::Json::exception&) {
    return {};
  }
}

Status present_lines(ctx::Format format, std::vector<std::string> lines, std::ostream& out) {
  // In JSON format all lines go into one object, {"lines":[...],"ok":true}, on a single line.
  if (format == ctx::Format::json) {
    tosk_protocol::Json object = tosk_protocol::Json::object();
    object["lines"] = std::move(lines);
    object["ok"] = true;
    return put_line(out, json_text(object, false));
  }
  // Stops at the first failed write: a closed reader takes no more lines.
  for (auto& line : lines) {
    if (auto written = put_line(out, std::move(line)); !written) return written;
  }
  return {};
}

Status present_json(ctx::Format format, tosk_protocol::Json value, std::ostream& out) {
  // Human format pretty-prints the value; the json and binary formats get one compact line.
  return put_line(out, json_text(value, format == ctx::Format::human));
}

Status present_binary(ctx::Format format, tosk_protocol::Bytes bytes, std::ostream& out) {
  // Binary format writes the bytes unchanged plus a newline. The other formats first decode the
  // bytes as a CmdResponse and show a placeholder if decoding fails.
  if (format == ctx::Format::binary) {
    bytes.push_back('\n');
    return put(out, tosk_protocol::as_chars(bytes));
  }
  auto response = tosk_protocol::decode<tosk_protocol::CmdResponse>(bytes);
  if (format == ctx::Format::human) {
    return put_line(out, response ? debug_multi_line(*response) : "(unable to decode response)");
  }
  return put_line(out, response ? tosk_protocol::to_json_text(*response) : "null");
}

Status present(Report report, ctx::Format format, std::ostream& out) {
  return std::visit(
      [&](auto&& payload) -> Status {
        using P = std::remove_cvref_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, Lines>) {
          return present_lines(format, std::move(payload.lines), out);
        } else if constexpr (std::is_same_v<P, JsonValue>) {
          // In the machine formats a record_text, when present, is written as it stands and the
          // value is not serialized again; human format always formats the value.
          if (payload.record_text && format != ctx::Format::human) return put_line(out, std::move(*payload.record_text));
          return present_json(format, std::move(payload.value), out);
        } else if constexpr (std::is_same_v<P, BinaryBytes>) {
          return present_binary(format, std::move(payload.bytes), out);
        } else if constexpr (std::is_same_v<P, stream::StreamRequest>) {
          return stream::execute(std::move(payload), format, out);
        } else if constexpr (std::is_same_v<P, CompletionScript>) {
          return completions::write_script(payload.shell, out);
        } else {
          // Ok is the only alternative left, so a new Report kind fails to compile here until it
          // gets a branch. Only json format prints anything for Ok.
          static_assert(std::is_same_v<P, Ok>);
          return format == ctx::Format::json ? put_line(out, R"({"ok":true})") : Status{};
        }
      },
      std::move(report));
}

Status present_now(Report report, ctx::Format format) {
  std::ostringstream text;
  if (auto shown = present(std::move(report), format, text); !shown) return shown;
  const std::string bytes = text.str();
  // A short write or a failed flush is reported with the errno text.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    return std::unexpected(tosk_protocol::Error("io", std::strerror(errno)).context("write the report"));
  }
  return {};
}

Status present_then_end(Report report, ctx::Format format, int code) {
  if (auto shown = present_now(std::move(report), format); !shown) return shown;
  // The exit code is used only after the report was fully written; on a write failure the error is
  // returned instead.
  exit::end_process(code);
}

}  // namespace tosk_cli::report
