// The verbs that look things up on the relay or change what the daemon knows
// about others and itself: `whois`, `claim`, `claims`, `contacts`, `add`,
// `remove`, `verify`, `quiet`, `set`, `id` and `net`. One daemon round trip
// each (starting the daemon when none answers); plan refusals reach none.
// A lost claim ends the process with exit code 10 after printing its
// report, a fingerprint that does not match with exit code 1. Blocking.
#pragma once

#include <optional>

#include "tosk_cli/command/grammar.h"
#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::whoami {
tosk_protocol::Result<report::Report> run_whois(const command::grammar::Whois& whois, ctx::Format format);
}  // namespace tosk_cli::whoami

namespace tosk_cli::claim {

tosk_protocol::Result<report::Report> run_claim(const command::grammar::Claim& claim, ctx::Format format);
// Prints the report of a claim someone else holds, flushes and exits 10; a
// failed write is returned instead.
tosk_protocol::Status emit_lost_report(const tosk_protocol::CmdResponse& reply, ctx::Format format, std::int64_t now);
tosk_protocol::Result<report::Report> run_claims(ctx::Format format);

}  // namespace tosk_cli::claim

namespace tosk_cli::dispatch {
// `contacts`, `add` and `remove`.
tosk_protocol::Result<report::Report> run_contacts(const command::grammar::Commands& command, ctx::Format format);
// "any other failure": nothing was verified.
inline constexpr int verify_mismatch_exit = 1;
// A match is returned as the report; a mismatch is printed the same way and
// ends the process with `verify_mismatch_exit`.
tosk_protocol::Result<report::Report> run_contact_verify(const command::grammar::Verify& verify,
                                                         ctx::Format format);
}  // namespace tosk_cli::dispatch

namespace tosk_cli::quiet {
tosk_protocol::Result<report::Report> run(const command::grammar::Quiet& quiet, ctx::Format format);
}  // namespace tosk_cli::quiet

namespace tosk_cli::id {

// The daemon's card of this machine, version 1.
tosk_protocol::Result<tosk_protocol::IdCard> own_card();
// The card as its debug form, its key's picture and the durable-identity
// line; the card itself under json and binary.
tosk_protocol::Result<report::Report> run_show(ctx::Format format);
// A card as JSON text when the bytes are UTF-8 and read as one, else in the
// compact binary encoding; not yet checked.
tosk_protocol::Result<tosk_protocol::IdCard> parse_card(tosk_protocol::ByteView bytes);
// Reads, checks and adds the card as a contact.
tosk_protocol::Result<report::Report> run_import(const std::optional<std::string>& file, ctx::Format format);

}  // namespace tosk_cli::id

namespace tosk_cli::net {
tosk_protocol::Result<report::Report> run_diag(ctx::Format format);
}  // namespace tosk_cli::net

namespace tosk_cli::lookup {

// The route of a lookup, contact or identity verb; none for any other verb.
std::optional<tosk_protocol::Result<report::Report>> route(const command::grammar::Commands& command,
                                                           ctx::Format format);

}  // namespace tosk_cli::lookup
