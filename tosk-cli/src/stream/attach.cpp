/*
 * Opens and prepares the daemon connections that the events command reads from, and fetches the
 * one-off values it needs. The records path asks the daemon to attach an enveloped record stream;
 * on a refusal or error it hands back a RecordsFallback carrying the reason and, when the daemon
 * did not know the request, the still-open connection. attach_events_client then attaches bare
 * events on that connection or a new one, and falls back to a plain subscription if the attach
 * fails. The snapshot and nick helpers each make a single request.
 */
#include "tosk_cli/stream/attach.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "tosk_cli/exit.h"
#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/stream/board_text.h"

namespace tosk_cli::stream {

namespace {

namespace cmd = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;
using tosk_ipc::IpcClient;
using tosk_protocol::Result;

// Each attach request gets two seconds to answer. The records snapshot gets five seconds in all,
// counted from before the daemon is started.
constexpr auto attach_limit = std::chrono::seconds(2);
constexpr auto snapshot_limit = std::chrono::seconds(5);

// A stream connection, keeping what is pushed while its requests wait.
Result<IpcClient> stream_connection() {
  auto client = ipc::spawn::connect_or_spawn();
  if (client) client->keep_stream_frames(true);
  return client;
}

// The fallback carries no connection and is not marked older, so the caller opens a fresh
// connection for bare events.
RecordsFallback unexpected_reply(const tosk_protocol::CmdResponse& reply) {
  return {std::nullopt, fmt::format("unexpected reply {}", response_kind(reply)), false};
}

// Flushed at once, so the line shows even when the process ends right after it.
void notice(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

RecordsAttach attach_records_client() {
  auto client = stream_connection();
  if (!client) return RecordsFallback{std::nullopt, client.error().message(), false};
  auto answer = client->request_deadline(cmd::Cmd{cmd::AttachRecords{}}, attach_limit);
  // classify_request_error sorts request errors, and it keeps the connection only when the daemon
  // does not know the command.
  if (!answer) return classify_request_error(std::move(answer.error()), std::move(*client));
  if (const auto* a = answer->get_if<resp::AttachResult>()) {
    if (a->attached) return std::move(*client);
    // A refusal keeps the connection and marks the daemon as older, so the bare-events attach can
    // reuse it.
    return RecordsFallback{std::move(*client), "daemon declined to attach the record stream", true};
  }
  return unexpected_reply(*answer);
}

Result<IpcClient> attach_events_client(std::optional<IpcClient> client, bool take) {
  if (!client) {
    auto fresh = stream_connection();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    client.emplace(std::move(*fresh));
  }
  auto answer = client->request_deadline(cmd::Cmd{cmd::Attach{take}}, attach_limit);
  if (!answer) {
    // A daemon that cannot attach still pushes events to a subscriber; its
    // refusal of that too ends the stream. The old connection goes first: a
    // daemon serving one connection at a time must not wait on it.
    client.reset();
    auto fresh = stream_connection();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (auto s = fresh->subscribe(); !s) return std::unexpected(std::move(s.error()));
    return std::move(*fresh);
  }
  if (const auto* a = answer->get_if<resp::AttachResult>()) {
    if (!a->attached) {
      // With the stream held elsewhere, the process ends here with status 3, and the caller never
      // gets a connection.
      notice(
          "live events are attached in another session — run `tosk events --take` to move the stream here, or "
          "`tosk events --no-follow` for a snapshot\n");
      exit::end_process(3);
    }
    if (a->stolen) notice("(moved live event stream to this session)\n");
  }
  return std::move(*client);
}

RecordsSnapshot fetch_record_snapshot() {
  const auto deadline = std::chrono::steady_clock::now() + snapshot_limit;
  // Builds the fallback used whenever the five-second budget runs out, whether during the spawn or
  // while waiting for the reply.
  const auto late = [] { return RecordsFallback{std::nullopt, tosk_ipc::no_answer_within(snapshot_limit).message(), false}; };
  // The limit covers starting the daemon too, not only the request.
  auto client = ipc::spawn::connect_or_spawn(deadline);
  if (!client) {
    // A failure at or after the deadline is reported as a timeout, whatever error the connect
    // gave.
    if (std::chrono::steady_clock::now() >= deadline) return late();
    return RecordsFallback{std::nullopt, client.error().message(), false};
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return late();
  auto answer = client->request_deadline(cmd::Cmd{cmd::EventsSnapshot{}}, left);
  if (!answer) {
    if (answer.error().code() == "timeout") return late();
    return classify_request_error(std::move(answer.error()), std::nullopt);
  }
  if (auto* s = answer->get_if<resp::EventsSnapshot>()) return std::move(s->records);
  return unexpected_reply(*answer);
}

// A failed request or a reply that is not Whoami yields no nick.
std::optional<std::string> nick_from(const Result<tosk_protocol::CmdResponse>& answer) {
  if (!answer) return std::nullopt;
  const auto* who = answer->get_if<resp::Whoami>();
  // "anon" is what the daemon calls a user who set no nick.
  if (who == nullptr || who->nick.empty() || who->nick == "anon") return std::nullopt;
  return who->nick;
}

std::optional<std::string> fetch_nick_once() { return nick_from(ipc::spawn::one_shot(cmd::Cmd{cmd::Whoami{}})); }

std::optional<std::string> resolve_mention_nick(IpcClient& client, std::optional<EventOnly> only) {
  // Only the mention filter needs the nick, so other filters make no request.
  if (only != EventOnly::Mention) return std::nullopt;
  client.keep_stream_frames(true);
  return nick_from(client.request(cmd::Cmd{cmd::Whoami{}}));
}

}  // namespace tosk_cli::stream
