// Exit codes and the JSON error object of failed commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tosk_cli/cli_error.h"
#include "tosk_cli/exit.h"
#include "tosk_ipc/call_error.h"

namespace tosk_cli {
namespace {

tosk_protocol::Error refused(std::string code, std::string msg) {
  return tosk_ipc::IpcCallError{std::move(code), std::move(msg)}.to_error();
}

TEST(ExitCode, ByTheDaemonsCodeThroughAnyContext) {
  struct Case {
    std::string code;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"claim_held", 10},          {"policy_denied", 5},          {"not_permitted", 5},
      {"policy_rate_limited", 6},  {"policy_confirm_required", 7}, {"policy_confirm_denied", 7},
      {"policy_confirm_timeout", 7}, {"bad_nick", 1},             {"Policy_denied", 1},
      {"policy_denied_x", 1},      {"", 1},                      {"auth_required", 8},
  };
  for (const auto& k : cases) {
    auto err = refused(k.code, "nope");
    EXPECT_EQ(exit::code_for(err), k.want) << k.code;
    err.context("send failed").context("while sending");
    EXPECT_EQ(exit::code_for(err), k.want) << k.code << " under context";
  }
}

TEST(ExitCode, LocalFailuresExitOne) {
  EXPECT_EQ(exit::code_for(tosk_protocol::Error("bind", "bind unix socket: denied")), 1u);
  // A local error whose code happens to be a listed daemon code is still local.
  EXPECT_EQ(exit::code_for(tosk_protocol::Error("policy_denied", "planning refused")), 1u);
}

TEST(ErrorJson, MembersInOrderWithTheDaemonsKind) {
  EXPECT_EQ(error_json(tosk_protocol::Error("io", "bind unix socket: denied")),
            R"({"error":{"code":1,"kind":null,"message":"bind unix socket: denied"}})");
  auto err = refused("policy_denied", "no \"way\"");
  err.context("send");
  EXPECT_EQ(error_json(err), R"({"error":{"code":5,"kind":"policy_denied","message":"send: policy_denied: no \"way\""}})");
  // Text that is not UTF-8 still gives one line of valid JSON.
  const auto odd = error_json(tosk_protocol::Error("io", "\xff\xfe"));
  EXPECT_TRUE(nlohmann::json::accept(odd)) << odd;
}


TEST(ExitCode, AMissingRelayCredentialExitsEightThroughAnyContext) {
  auto err = CliError::auth_required("not signed in (no relay token) — run `tosk login`").to_error();
  EXPECT_EQ(exit::code_for(err), 8u);
  EXPECT_EQ(error_json(err),
            R"({"error":{"code":8,"kind":null,"message":"not signed in (no relay token) — run `tosk login`"}})");
  err.context("list cohorts").context("cohorts");
  EXPECT_EQ(exit::code_for(err), 8u);
  EXPECT_EQ(error_json(err),
            R"({"error":{"code":8,"kind":null,"message":"cohorts: list cohorts: not signed in (no relay token) — run `tosk login`"}})");
  const auto found = CliError::find(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, CliError::Kind::AuthRequired);
  EXPECT_EQ(found->message, "not signed in (no relay token) — run `tosk login`");
  EXPECT_EQ(found->debug(), "AuthRequired(\"not signed in (no relay token) — run `tosk login`\")");

  // A daemon refusal that carries the same code text is the daemon's.
  const auto daemon = refused(std::string(cli_auth_required_code), "x");
  EXPECT_FALSE(CliError::find(daemon));
  EXPECT_EQ(exit::code_for(daemon), 1u);
  EXPECT_EQ(error_json(daemon), R"({"error":{"code":1,"kind":"cli_auth_required","message":"cli_auth_required: x"}})");
  // A relay refusal of the same call is a plain error.
  EXPECT_EQ(exit::code_for(tosk_protocol::Error("http", "relay answered 401")), 1u);
}

}  // namespace
}  // namespace tosk_cli
