#include "tosk_cli/status.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tosk_cli/command/exec.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/render/status_lines.h"
#include "tosk_cli/view/view.h"
#include "tosk_ipc/call_error.h"
#include "tosk_ipc/client.h"
#include "tosk_ipc/connect.h"
#include "tosk_ipc/path.h"
#include "tosk_protocol/display.h"
#include "tosk_view/recent.h"

namespace tosk_cli::status {

namespace {

namespace grammar = command::grammar;
namespace resp = tosk_protocol::resp;

// Inserts `line` as the second line.
void insert_second(std::vector<std::string>& lines, std::string line) {
  lines.insert(lines.begin() + (lines.empty() ? 0 : 1), std::move(line));
}

// Only these mean no daemon can be listening: anything else (a permission
// error above all) may hide a running daemon that must not be called stopped.
bool nothing_listens(const tosk_protocol::Error& e) {
  const auto err = tosk_ipc::connect_errno(e);
  return err && (*err == ENOENT || *err == ECONNREFUSED || *err == ENOTDIR);
}

// The daemon ignores the members of the policy file that the format does
// not know; a misspelt one would otherwise show nowhere but in the log. What
// the daemon read at its start, not the file as it is now.
std::optional<std::string> policy_line(const tosk_protocol::CmdResponse& response) {
  const auto* status = response.get_if<resp::Status>();
  if (status == nullptr || !status->value.policy_notice) return std::nullopt;
  return fmt::format("policy: {} (the daemon reads the file when it starts; its format is in the README, \"Consent "
                     "policy\")",
                     tosk_protocol::escape_display(*status->value.policy_notice));
}

}  // namespace

tosk_protocol::Result<report::Report> run_status(ctx::Format format) {
  auto response = command::exec::exec(grammar::Status{}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (format != ctx::Format::human) return view::report_value(format, *response, render::status_lines);
  auto lines = render::status_lines(*response);
  auto who = ipc::spawn::one_shot(tosk_protocol::cmd::Whoami{});
  if (who) {
    if (const auto* w = who->get_if<resp::Whoami>()) {
      insert_second(lines, "fingerprint: " + tosk_protocol::escape_display(w->fingerprint));
    }
  }
  // A damaged contact list is the listing's refusal; nothing else says so.
  auto listed = ipc::spawn::one_shot(tosk_protocol::cmd::ContactsList{});
  if (!listed) {
    if (auto refusal = tosk_ipc::IpcCallError::find(listed.error()); refusal && refusal->code == "contacts_damaged") {
      lines.push_back("contacts: DAMAGED \xE2\x80\x94 " + tosk_protocol::escape_display(refusal->msg));
    }
  }
  if (auto notice = policy_line(*response)) lines.push_back(std::move(*notice));
  return report::lines_report(std::move(lines));
}

tosk_protocol::Result<report::Report> run_shutdown() {
  const auto none = report::lines_report({"no daemon running"});
  auto path = tosk_ipc::default_socket_path();
  if (!path) return none;
  auto client = tosk_ipc::IpcClient::connect_to(*path);
  if (!client) {
    if (nothing_listens(client.error())) return none;
    return std::unexpected(std::move(client.error()));
  }
  auto response = client->request(tosk_protocol::cmd::Shutdown{});
  if (!response) return std::unexpected(std::move(response.error()));
  return report::lines_report({"daemon shutdown requested"});
}

}  // namespace tosk_cli::status

namespace tosk_cli::snapshot {

tosk_protocol::Result<report::Report> run(ctx::Format format) {
  namespace resp = tosk_protocol::resp;
  auto response = command::exec::exec(command::grammar::Snapshot{}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto* got = response->get_if<resp::Snapshot>()) tosk_view::recent::drop_stream_only(got->value);
  // Scripts get the response as it came; only people need it to be a snapshot.
  if (format != ctx::Format::human) {
    return view::report_value(format, *response, [](const auto&) { return std::vector<std::string>{}; });
  }
  const auto* snap = response->get_if<resp::Snapshot>();
  if (snap == nullptr) return tosk_protocol::fail("unexpected_response", "unexpected snapshot response");
  auto lines = render::snapshot_lines(snap->value);
  auto status = command::exec::exec(command::grammar::Status{}, std::nullopt);
  if (status) {
    if (const auto* st = status->get_if<resp::Status>()) {
      lines.insert(lines.begin() + 1, "relay:   " + tosk_protocol::escape_display(st->value.relay));
    }
  }
  return report::lines_report(std::move(lines));
}

}  // namespace tosk_cli::snapshot
