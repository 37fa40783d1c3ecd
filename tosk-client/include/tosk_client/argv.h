// What the entry reads from the raw arguments before any verb runs: the
// output format pre-scan (it also decides whether a failure is reported as a
// JSON object) and, until the full grammar exists, the few invocations the
// entry itself understands. Pure; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tosk_protocol/log.h"

namespace tosk_client {

// The level named by TOSK_LOG's whole, untrimmed value: a number 1 (error)
// to 5 (trace) with at most one leading "+", or a level name in any case.
// Unset, a filter list, surrounding spaces or anything else give warn.
tosk_protocol::log::Level log_level_from_text(std::optional<std::string_view> value);

enum class OutputFormat { human, binary, json };

// "json" or "binary" in any ASCII letter case; anything else is human.
OutputFormat parse_format_token(std::string_view word);

// Scans args[1..] for `-o VALUE`, `--output VALUE` or `--output=VALUE`; the
// first match decides, even when its value is no format word. Nothing
// matching gives human.
OutputFormat global_format(std::span<const std::string> args);

enum class Verb { run, version, help };

struct Invocation {
  Verb verb = Verb::help;
  OutputFormat format = OutputFormat::human;
};

// Parses the whole list: `run` (alias `daemon`), `--version`/`-V`,
// `--help`/`-h`/`help`, with the output option accepted anywhere. A usage
// error gives its message.
std::expected<Invocation, std::string> parse_invocation(std::span<const std::string> args);

}  // namespace tosk_client
