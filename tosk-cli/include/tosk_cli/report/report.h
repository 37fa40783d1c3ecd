// What every verb returns for presentation (present.h prints it): lines, a
// JSON value, binary bytes, a stream request, a completion script, or
// nothing more to print. Alternatives in this order. Plain values;
// thread-safe to copy.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tosk_cli/completions.h"
#include "tosk_cli/stream/request.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_cli::report {

// Texts without their newlines.
struct Lines {
  std::vector<std::string> lines;
  bool operator==(const Lines&) const = default;
};

// Objects keep their members sorted by key at every depth. A typed record
// also brings `record_text`, its compact JSON with the members in the
// record's own order, which is printed instead.
struct JsonValue {
  tosk_protocol::Json value;
  std::optional<std::string> record_text;
  bool operator==(const JsonValue&) const = default;
};

// A value in the compact binary encoding, as a rule one `CmdResponse`.
struct BinaryBytes {
  tosk_protocol::Bytes bytes;
  bool operator==(const BinaryBytes&) const = default;
};

struct CompletionScript {
  completions::Shell shell = completions::Shell::bash;
  bool operator==(const CompletionScript&) const = default;
};

struct Ok {
  bool operator==(const Ok&) const = default;
};

using Report = std::variant<Lines, JsonValue, BinaryBytes, stream::StreamRequest, CompletionScript, Ok>;

inline Report lines_report(std::vector<std::string> lines) { return Lines{std::move(lines)}; }

}  // namespace tosk_cli::report
