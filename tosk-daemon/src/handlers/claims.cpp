// Claims: the relay grants, refuses or releases a lease on a key.
#include "tosk_daemon/handlers/settings.h"
#include "tosk_daemon/state/relay_ops.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_protocol/signaling/client.h"

namespace tosk_daemon::handlers {

namespace {
namespace claim_resp = tosk_protocol::resp;
namespace claim_client = tosk_protocol::signaling::client;
}  // namespace

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Claim cmd) {
  // The key is checked before anything is sent; a key that fails keeps the check's code and
  // message in the CmdErr.
  if (auto ok = tosk_protocol::cmd::check_claim_key(cmd.key); !ok) {
    co_return std::unexpected(cmd::CmdErr(ok.error().code(), ok.error().message()));
  }
  // The release flag picks the message: ClaimRelease carries only the key, while Claim also
  // carries the TTL that claim_ttl_secs derives from ttl_secs.
  tosk_protocol::signaling::ClientMsg msg =
      cmd.release ? tosk_protocol::signaling::ClientMsg(claim_client::ClaimRelease{cmd.key})
                  : tosk_protocol::signaling::ClientMsg(
                        claim_client::Claim{cmd.key, tosk_protocol::cmd::claim_ttl_secs(cmd.ttl_secs)});
  std::string label = "ClaimResult";
  auto got = co_await st->roundtrip<state::types::ClaimOpReply>(std::move(msg), claim_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  claim_resp::Claim out;
  out.key = std::move(got->key);
  out.granted = got->granted;
  // released comes from the command rather than the reply; key, granted, holder and expires_ts are
  // copied from the relay's answer.
  out.released = cmd.release;
  out.holder = std::move(got->holder);
  out.expires_ts = got->expires_ts;
  co_return tosk_protocol::CmdResponse(std::move(out));
}

rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState> st, c::Claims) {
  // The request carries no fields, and the relay's claims are returned as received, with no
  // filtering or sorting.
  tosk_protocol::signaling::ClientMsg msg(claim_client::Claims{});
  std::string label = "ClaimsResult";
  auto got = co_await st->roundtrip<state::types::ClaimsOpReply>(std::move(msg), claim_reply_wait, std::move(label));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return tosk_protocol::CmdResponse(claim_resp::Claims{std::move(got->claims)});
}

}  // namespace tosk_daemon::handlers
