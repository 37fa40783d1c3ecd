// How a result becomes a `Report` in the chosen output form: people get the
// human lines, scripts get the value itself as JSON or in the compact binary
// encoding, never the text meant for people. `View` covers results the
// client composes itself; `report_value` covers daemon replies, running the
// verb's line builder only under `human`. Building a report never fails: a
// value that cannot be written gives JSON null or empty bytes. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::view {

class View {
 public:
  virtual ~View() = default;
  virtual std::vector<std::string> human_lines() const = 0;
  virtual tosk_protocol::Result<tosk_protocol::Json> json() const = 0;
  virtual tosk_protocol::Bytes binary() const = 0;
  // A typed record's compact JSON text, members in its own field order;
  // nothing for views printed as a generic (sorted) value.
  virtual std::optional<std::string> record_json_text() const { return std::nullopt; }
};

// Fixed lines, e.g. an acknowledgement. JSON {"lines":[…]}; binary: the count,
// then each text, as varint-prefixed UTF-8.
struct LinesView final : View {
  std::vector<std::string> lines;

  explicit LinesView(std::vector<std::string> l) : lines(std::move(l)) {}
  std::vector<std::string> human_lines() const override { return lines; }
  tosk_protocol::Result<tosk_protocol::Json> json() const override;
  tosk_protocol::Bytes binary() const override;
};

report::Report into_report(ctx::Format format, const View& view);

using Builder = std::function<std::vector<std::string>(const tosk_protocol::CmdResponse&)>;

// Human: the builder's lines; JSON: the reply as a JSON value; binary: the
// reply's compact encoding, without the fields answers gained at their end
// (`send_relayed`'s `kept`, `status`'s `policy_notice`), which scripts
// reading it byte by byte do not expect.
report::Report report_value(ctx::Format format, const tosk_protocol::CmdResponse& reply, const Builder& builder);

// The adapters of the verbs whose builders need more than the reply.
// `tosk room list`: "no active rooms", or the long room list with members.
report::Report room_list_report(ctx::Format format, const tosk_protocol::CmdResponse& reply);
// `tosk claims` and `tosk claim`, counting down from the verb's `now`.
report::Report claims_report(ctx::Format format, const tosk_protocol::CmdResponse& reply, std::int64_t now);
report::Report claim_report(ctx::Format format, const tosk_protocol::CmdResponse& reply, std::int64_t now);
// `tosk whois`: one line, nothing for another reply.
report::Report whois_report(ctx::Format format, const tosk_protocol::CmdResponse& reply);
// `tosk lobby say`: the delivered count's sentence.
report::Report lobby_say_report(ctx::Format format, const tosk_protocol::CmdResponse& reply);

}  // namespace tosk_cli::view
