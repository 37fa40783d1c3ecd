/*
 * Carries out file transfer commands over IPC: sending a file, listing transfers, and accepting,
 * rejecting or cancelling one. Relative paths from the user are resolved against the process's
 * working folder, so the daemon always receives absolute paths. Each handler checks the reply's
 * type: an expected reply becomes fixed lines returned as a lines report, and any other reply
 * becomes an unexpected_response error.
 */
#include "tosk_cli/verbs/transfers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "tosk_cli/command/exec.h"
#include "tosk_cli/render/file_lines.h"
#include "tosk_cli/report/debug_form.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::files {

namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_protocol::CmdResponse;
using tosk_protocol::Result;

// The lines go back as the report, so `-o json` prints them as one JSON
// value and standard output carries nothing else.
Result<report::Report> printed(std::vector<std::string> lines) { return report::lines_report(std::move(lines)); }

// Starts with a 256-byte buffer and doubles it while getcwd reports ERANGE. For example, a
// 600-byte path fails at 256 and 512 and succeeds at 1024. Any other errno becomes an "io" error
// with the system's message. On success the string is cut at the terminating NUL.
Result<std::string> working_folder() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return tosk_protocol::fail("io", std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

// A decision answered by `T`: its one line, else the unexpected response.
template <class T>
Result<report::Report> decision(cmd::Cmd command, std::string line) {
  auto response = command::exec::run_ipc(std::move(command));
  if (!response) return std::unexpected(std::move(response.error()));
  // Only the reply's type is checked; nothing inside it is read.
  if (!response->template get_if<T>()) return std::unexpected(report::unexpected_response(*response));
  return printed({std::move(line)});
}

}  // namespace

// An absolute path is returned exactly as typed. A relative one is joined to the working folder
// part by part, skipping empty and "." parts. For example, "a/./b" under /home/u becomes
// /home/u/a/b, while ".." parts are kept, not collapsed.
Result<std::string> from_working_folder(std::string_view path) {
  const std::filesystem::path typed(path);
  if (typed.is_absolute()) return std::string(path);
  auto cwd = working_folder();
  if (!cwd) {
    return std::unexpected(std::move(cwd.error()).context(fmt::format("resolve `{}` against the working folder", path)));
  }
  std::filesystem::path out(*cwd);
  for (const auto& part : typed) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

Result<report::Report> run_send(std::string nick, std::string path) {
  auto absolute = from_working_folder(path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  // The daemon gets the absolute path, but the offer line below shows the path as the user typed
  // it.
  auto response = command::exec::run_ipc(cmd::Cmd{cmd::FileSend{nick, std::move(*absolute)}});
  if (!response) return std::unexpected(std::move(response.error()));
  using tosk_protocol::escape_display;
  if (const auto* queued = response->get_if<resp::FileSendQueued>()) {
    return printed({fmt::format("offer sent: {} → {}  [id: {}]", escape_display(path), escape_display(nick),
                                escape_display(queued->transfer_id)),
                    "watch progress: tosk events"});
  }
  if (const auto* sealed = response->get_if<resp::FileSealedToRelay>()) {
    return printed({fmt::format("no direct tunnel to {} — sealed {} ({} bytes) to {} device(s) and left it at the relay",
                                escape_display(nick), escape_display(sealed->name), sealed->size, sealed->devices),
                    "it reaches them as soon as their daemon is connected to the relay (at once if it is now)"});
  }
  return std::unexpected(report::unexpected_response(*response));
}

Result<report::Report> run_recv(const std::optional<command::grammar::RecvCommand>& command) {
  namespace recv = command::grammar::recv;
  if (command) {
    return std::visit(
        [](const auto& sub) -> Result<report::Report> {
          using S = std::remove_cvref_t<decltype(sub)>;
          if constexpr (std::is_same_v<S, recv::Accept>) return run_recv_accept(sub.transfer_id, sub.dir);
          else if constexpr (std::is_same_v<S, recv::Reject>) return run_recv_reject(sub.transfer_id);
          else return run_recv_cancel(sub.transfer_id);
        },
        *command);
  }
  // With no subcommand, lists transfers: the daemon's FileList is rendered together with whatever
  // sealed_arrivals returns.
  auto response = command::exec::run_ipc(cmd::Cmd{cmd::FileList{}});
  if (!response) return std::unexpected(std::move(response.error()));
  const auto* list = response->get_if<resp::FileList>();
  if (list == nullptr) return std::unexpected(report::unexpected_response(*response));
  return printed(recv_list_lines(list->transfers, sealed_arrivals()));
}

Result<report::Report> run_recv_accept(std::string transfer_id, std::optional<std::string> dir) {
  // A destination folder is resolved like a send path. With no dir, the daemon receives none.
  if (dir) {
    auto absolute = from_working_folder(*dir);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    dir = std::move(*absolute);
  }
  auto response = command::exec::run_ipc(cmd::Cmd{cmd::FileAccept{std::move(transfer_id), std::move(dir)}});
  if (!response) return std::unexpected(std::move(response.error()));
  const auto* ok = response->get_if<resp::FileAcceptOk>();
  if (ok == nullptr) return std::unexpected(report::unexpected_response(*response));
  return printed({"accepted — saving to " + tosk_protocol::escape_display(ok->dest)});
}

Result<report::Report> run_recv_reject(std::string transfer_id) {
  return decision<resp::FileRejectOk>(cmd::Cmd{cmd::FileReject{std::move(transfer_id)}}, "rejected");
}

Result<report::Report> run_recv_cancel(std::string transfer_id) {
  return decision<resp::FileCancelOk>(cmd::Cmd{cmd::FileCancel{std::move(transfer_id)}}, "cancelled");
}

}  // namespace tosk_cli::files

