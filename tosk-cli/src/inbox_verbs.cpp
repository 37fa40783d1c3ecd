#include "tosk_cli/inbox_verbs.h"

#include <cstdio>
#include <fmt/format.h>

#include "tosk_cli/command/exec.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/ipc/spawn.h"
#include "tosk_cli/render/net_lines.h"
#include "tosk_cli/report/present.h"
#include "tosk_cli/view/view.h"
#include "tosk_ipc/call_error.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::net {

namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
namespace grammar = command::grammar;
using tosk_protocol::CmdResponse;
using tosk_protocol::Result;

constexpr int wait_attempts = 3;

cmd::RecvFilter recv_filter(grammar::WaitOnly only) {
  switch (only) {
    case grammar::WaitOnly::All: return cmd::RecvFilter::all;
    case grammar::WaitOnly::Me: return cmd::RecvFilter::for_me;
    case grammar::WaitOnly::Dm: return cmd::RecvFilter::dm;
    case grammar::WaitOnly::Board: return cmd::RecvFilter::board;
  }
  return cmd::RecvFilter::all;
}

// The consumer's unread records across all conversations, to see how far
// the shown messages may be acknowledged without passing over another
// conversation's.
Result<CmdResponse> unread_summary(const grammar::Inbox& inbox) {
  cmd::InboxList list;
  list.limit = inbox.limit;
  list.consumer = inbox.consumer;
  return ipc::spawn::one_shot(cmd::Cmd{std::move(list)});
}

}  // namespace

cmd::Cmd recv_command(const command::plan::WaitPlan& plan) {
  cmd::Recv recv;
  recv.consumer = plan.consumer;
  recv.filter = recv_filter(plan.only);
  recv.convo = plan.convo;
  recv.max = plan.max;
  recv.wait_ms = plan.wait_ms;
  // `--ack` is this verb's own step once it printed: a reader killed or out
  // of time before the answer reached it loses nothing.
  recv.ack = false;
  return cmd::Cmd{std::move(recv)};
}

std::string wait_line(const tosk_protocol::InboxMessage& m) {
  using tosk_protocol::escape_display;
  return fmt::format("[{}] {} {}: {}", m.seq, escape_display(m.convo), escape_display(m.from), escape_display(m.text));
}

Result<CmdResponse> wait_response(cmd::Cmd recv, std::chrono::milliseconds budget) {
  auto client = ipc::spawn::connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()));
  return client->request_deadline(std::move(recv), budget);
}

Result<report::Report> present_wait(ctx::Format format, const CmdResponse& response) {
  const auto* recv = response.get_if<resp::Recv>();
  if (recv == nullptr) return tosk_protocol::fail("unexpected_response", "unexpected response to wait");
  const bool empty = recv->value.messages.empty();
  if (format == ctx::Format::human) {
    if (empty) exit::end_process(4);
    std::vector<std::string> lines;
    lines.reserve(recv->value.messages.size());
    for (const auto& m : recv->value.messages) lines.push_back(wait_line(m));
    return report::Report{report::Lines{std::move(lines)}};
  }
  report::Report shown{report::BinaryBytes{tosk_protocol::encode(response)}};
  if (!empty) return shown;
  // Nothing came: the response still goes out, then the exit code says so.
  auto emitted = report::present_then_end(std::move(shown), format, 4);
  return std::unexpected(std::move(emitted.error()));
}

// `--ack`: what came is printed and flushed first, and only then marked
// read, so a reader that dies or gives up before the answer reached it finds
// the messages still unread. A failed acknowledgement fails the verb after
// the messages: they come again at the next wait.
Result<report::Report> present_then_ack(ctx::Format format, const CmdResponse& response,
                                        const std::optional<std::string>& consumer) {
  const auto* recv = response.get_if<resp::Recv>();
  if (recv == nullptr || recv->value.messages.empty()) return present_wait(format, response);
  auto shown = present_wait(format, response);
  if (!shown) return shown;
  if (auto printed = report::present_now(std::move(*shown), format); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  auto acked = ipc::spawn::one_shot(cmd::Cmd{cmd::InboxAck{consumer, recv->value.cursor}});
  if (!acked) {
    const int code = static_cast<int>(exit::code_for(acked.error()));
    const std::string line =
        fmt::format("Error: {}\n", tosk_protocol::escape_display(
                                       std::move(acked.error()).context("mark the messages shown read").message()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    exit::end_process(code);
  }
  exit::end_process(0);
}

Result<report::Report> wait(const grammar::Commands& command, ctx::Format format) {
  auto planned = command::plan::plan(command, std::nullopt);
  if (!planned) return std::unexpected(command::exec::plan_err(std::move(planned.error())));
  const auto* plan = std::get_if<command::plan::WaitPlan>(&*planned);
  if (plan == nullptr) return tosk_protocol::fail("internal", "`tosk wait` planned no wait");
  const cmd::Cmd recv = recv_command(*plan);
  const auto budget = wait_budget(*planned);
  std::optional<tosk_protocol::Error> last;
  for (int attempt = 1; attempt <= wait_attempts; ++attempt) {
    auto response = wait_response(recv, budget);
    if (response && plan->ack) return present_then_ack(format, *response, plan->consumer);
    if (response) return present_wait(format, *response);
    if (!tosk_ipc::is_daemon_closed(response.error())) return std::unexpected(std::move(response.error()));
    const std::string line =
        fmt::format("tosk wait: daemon restarted mid-wait — re-attaching ({}/{})\n", attempt, wait_attempts);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    last = std::move(response.error());
  }
  return std::unexpected(std::move(*last).context(
      fmt::format("the daemon closed the connection {} times while waiting — check `{}`", wait_attempts,
                  ipc::spawn::daemon_log_shown())));
}

Result<report::Report> inbox(const grammar::Commands& command, ctx::Format format) {
  auto response = command::exec::exec(command, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  report::Report shown = view::report_value(format, *response, inbox_lines);
  if (!mark_read_wanted(command, *response)) return shown;
  const auto& listing = std::get<grammar::Inbox>(command);
  // A failed look-up or acknowledgement marks nothing and fails nothing.
  const auto summary = unread_summary(listing);
  if (!summary) return shown;
  if (const auto through = mark_read_target(command, *response, &*summary)) {
    (void)ipc::spawn::one_shot(cmd::Cmd{cmd::InboxAck{inbox_consumer(command), *through}});
  }
  return shown;
}

}  // namespace tosk_cli::net
