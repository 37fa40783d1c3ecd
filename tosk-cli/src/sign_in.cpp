/*
 * Signs in by redeeming a key, sending the resulting nick and token to the daemon as a login, then
 * waiting for a verdict among the daemon's events. The client keeps stream frames and subscribes
 * before the login request. An Auth event that arrives before the login answer is therefore kept
 * and read first by await_auth. A timeout, a daemon that closes the connection, and a rejected
 * sign-in each become a distinct error.
 */
#include "tosk_cli/sign_in.h"

#include <fmt/format.h>

#include <optional>

#include "tosk_cli/ipc/round_trip.h"
#include "tosk_cli/login_text.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::login {

namespace {

using tosk_protocol::Status;
using tosk_protocol::wire::WireEvent;

// The verdict an `Auth` event carries: none for "not yet".
std::optional<Status> auth_verdict(const WireEvent& event) {
  // Authentication wins over any error text; not authenticated and no error means no verdict yet.
  const auto* auth = event.get_if<WireEvent::Auth>();
  if (auth == nullptr) return std::nullopt;
  if (auth->value.authenticated) return Status{};
  if (auth->value.auth_error) return tosk_protocol::fail("auth_failed", *auth->value.auth_error);
  return std::nullopt;
}

// A reset is an Auth event with neither success nor error, the same shape auth_verdict treats as
// no verdict.
bool is_reset(const WireEvent& event) {
  const auto* auth = event.get_if<WireEvent::Auth>();
  return auth != nullptr && !auth->value.authenticated && !auth->value.auth_error;
}

Status closed_early() {
  return tosk_protocol::fail("daemon_closed", "daemon closed connection before auth resolved");
}

}  // namespace

Status await_auth(tosk_ipc::IpcClient& client, tosk_ipc::Deadline deadline) {
  // The events that came before the `login` answer: the first verdict after
  // the daemon's last reset decides; what came before that reset is stale.
  std::optional<Status> early;
  // Reads exactly the kept frames. Error, reset, success leaves success as the verdict; success
  // followed by reset leaves none, so waiting continues.
  for (std::size_t n = client.kept_frames(); n > 0; --n) {
    auto event = client.read_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    // An empty event means the daemon closed the connection.
    if (!*event) return closed_early();
    if (is_reset(**event)) {
      early.reset();
    } else if (!early) {
      early = auth_verdict(**event);
    }
  }
  if (early) return *early;
  // After the kept frames, the first verdict decides, and all other events are skipped until the
  // deadline.
  for (;;) {
    auto event = client.read_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    if (!*event) return closed_early();
    if (auto verdict = auth_verdict(**event)) return *verdict;
  }
}

tosk_protocol::Result<report::Report> sign_in_redeemed(tosk_platform::signin::Redeemed redeemed,
                                                       std::chrono::nanoseconds limit) {
  auto client = ipc::spawn::connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()).context("connect to tosk daemon"));
  // An `Auth` event may come before the daemon's answer to `login`: kept, it
  // still reaches `await_auth`.
  client->keep_stream_frames(true);
  (void)client->subscribe();
  auto answered = client->request(tosk_protocol::cmd::Login{redeemed.nick, std::move(redeemed.token)});
  if (!answered) return std::unexpected(std::move(answered.error()).context("login"));
  auto verdict = await_auth(*client, tosk_ipc::deadline_after(limit));
  if (!verdict) {
    // A deadline expiry is reported as a timeout rather than as a sign-in failure.
    if (tosk_ipc::is_deadline_expiry(verdict.error())) {
      return tosk_protocol::fail("timeout", "timed out waiting for the relay to confirm the sign-in");
    }
    return std::unexpected(std::move(verdict.error()).context(fmt::format("signing in as {} failed", redeemed.nick)));
  }
  return report::lines_report({fmt::format("\xE2\x9C\x93 signed in as {} ({})", tosk_protocol::escape_display(redeemed.nick),
                                           tosk_protocol::escape_display(redeemed.klass))});
}

tosk_protocol::Result<report::Report> run_with_key(tosk_protocol::crypto::SecretText key,
                                                   std::chrono::nanoseconds limit) {
  // The key is wiped as soon as redeem_task returns, before its result is checked, so both the
  // success and failure paths leave it wiped.
  auto redeemed = redeem_task(key.view());
  // Nothing needs the key past the relay call.
  key.wipe();
  if (!redeemed) return std::unexpected(std::move(redeemed.error()));
  return sign_in_redeemed(std::move(*redeemed), limit);
}

}  // namespace tosk_cli::login
