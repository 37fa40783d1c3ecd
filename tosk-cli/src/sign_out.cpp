#include "tosk_cli/sign_out.h"

#include "tosk_cli/ipc/round_trip.h"
#include "tosk_config/credentials.h"

namespace tosk_cli::login {

tosk_protocol::Result<report::Report> logout() {
  auto client = ipc::spawn::connect_or_spawn();
  if (!client) return std::unexpected(std::move(client.error()).context("connect to tosk daemon"));
  auto answered = client->request(tosk_protocol::cmd::Logout{});
  // A daemon that did not sign out may still use the login: keep it.
  if (!answered) return std::unexpected(std::move(answered.error()).context("logout"));
  tosk_config::credentials::clear();
  return report::lines_report({"signed out"});
}

}  // namespace tosk_cli::login
