// Prints a `Report` to a writer in the invocation's output format:
//
//   variant       human                  json                        binary
//   lines         each text + "\n"       {"lines":[..],"ok":true}    as human
//   JSON value    pretty, two spaces     compact                     compact
//   binary bytes  the response's debug   the response as JSON text   the bytes
//                 form (multi-line)      (declaration order)         + "\n"
//   completions   the script, in every format
//   ok            nothing                {"ok":true}                 nothing
//
// Every JSON text and debug form ends with one newline. Undecodable bytes
// print "(unable to decode response)" (human) or "null" (json) and are no
// failure; a value that cannot be written as JSON prints an empty line.
// A stream request goes to `stream::execute` with the same writer.
//
// A failed write ends the presentation with an "io" error; what was written
// before stays written. Nothing here flushes except the completion script
// and the stream; the caller flushes after a success. Thread-compatible: one
// writer per call.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::report {

tosk_protocol::Status present(Report report, ctx::Format format, std::ostream& out);

tosk_protocol::Status present_lines(ctx::Format format, std::vector<std::string> lines, std::ostream& out);
tosk_protocol::Status present_json(ctx::Format format, tosk_protocol::Json value, std::ostream& out);
tosk_protocol::Status present_binary(ctx::Format format, tosk_protocol::Bytes bytes, std::ostream& out);

// Prints the report to standard output and flushes it, for a verb with a
// step that must follow the printing. An "io" error when it could not.
tosk_protocol::Status present_now(Report report, ctx::Format format);

// For the verbs whose outcome is the exit code as well as the report (a
// lost claim, a wait that got nothing, a fingerprint that does not match):
// prints the report to standard output, flushes and ends the process with
// `code`. Returns only when the report could not be written.
tosk_protocol::Status present_then_end(Report report, ctx::Format format, int code);

// The JSON text of `value`, compact or with two spaces per level; empty
// when it cannot be written (text that is not UTF-8).
std::string json_text(const tosk_protocol::Json& value, bool pretty);

}  // namespace tosk_cli::report
