/*
 * Turns the lookup and identity verbs of a parsed command into reports. route picks a handler by
 * the verb's type. Each handler sends the command to the daemon through command::exec and has a
 * view function render the reply in the requested format; a failed daemon call comes back as the
 * error result. A refused claim and a mismatched contact verification are handled differently: the
 * report goes to report::present_then_end, and the handler returns that call's error instead of
 * the report. route answers nullopt for any verb it does not handle, so the caller can hand the
 * command to another router.
 */
#include "tosk_cli/verbs/lookup.h"

#include <type_traits>

#include <fmt/format.h>

#include "tosk_cli/card_input.h"
#include "tosk_cli/command/exec.h"
#include "tosk_cli/render/claim_lines.h"
#include "tosk_cli/render/contact_lines.h"
#include "tosk_cli/render/net_lines.h"
#include "tosk_cli/report/debug_form.h"
#include "tosk_cli/report/present.h"
#include "tosk_cli/view/view.h"
#include "tosk_config/contacts.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/json_read_id_card.h"
#include "tosk_view/randomart.h"

namespace tosk_cli::whoami {

// Sends the whois as a one-command request with no room argument. A failed exec passes its error
// straight back; otherwise whois_report renders the reply.
tosk_protocol::Result<report::Report> run_whois(const command::grammar::Whois& whois, ctx::Format format) {
  auto response = command::exec::exec(command::grammar::Commands{whois}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::whois_report(format, *response);
}

}  // namespace tosk_cli::whoami

namespace tosk_cli::claim {

tosk_protocol::Result<report::Report> run_claim(const command::grammar::Claim& claim, ctx::Format format) {
  auto response = command::exec::exec(command::grammar::Commands{claim}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  // The time is read only after the reply arrives, and the same value goes to whichever claim
  // renderer runs below.
  const std::int64_t now = now_secs();
  // A release answers `granted` false too; only a refused lease is lost.
  if (const auto* c = response->get_if<tosk_protocol::resp::Claim>(); c != nullptr && !c->granted && !c->released) {
    // The lost report is presented inside emit_lost_report, and run_claim then returns the error
    // that call yields. So the caller never receives a normal report for a refused lease.
    auto emitted = emit_lost_report(*response, format, now);
    return std::unexpected(std::move(emitted.error()));
  }
  return view::claim_report(format, *response, now);
}

// Renders the claim reply exactly as a normal claim report would be, then hands it to
// present_then_end with 10 as its last argument.
tosk_protocol::Status emit_lost_report(const tosk_protocol::CmdResponse& reply, ctx::Format format, std::int64_t now) {
  return report::present_then_end(view::claim_report(format, reply, now), format, 10);
}

// Lists all claims; claims_report gets the time read right after the reply.
tosk_protocol::Result<report::Report> run_claims(ctx::Format format) {
  auto response = command::exec::exec(command::grammar::Commands{command::grammar::Claims{}}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  return view::claims_report(format, *response, now_secs());
}

}  // namespace tosk_cli::claim

namespace tosk_cli::dispatch {

// Remove is rendered here so that removing an unknown nick reads differently from a real removal.
// Add and the plain listing go through exec_report with their own line builders.
tosk_protocol::Result<report::Report> run_contacts(const command::grammar::Commands& command, ctx::Format format) {
  namespace grammar = command::grammar;
  if (const auto* remove = std::get_if<grammar::Remove>(&command)) {
    auto response = command::exec::exec(command, std::nullopt);
    if (!response) return std::unexpected(std::move(response.error()));
    // The nick is taken from the command, not the reply, and escaped before it is put into a
    // terminal line.
    const std::string nick = tosk_protocol::escape_display(remove->nick);
    // Removing a nick that was no contact is no error, but no removal either.
    const auto* removed = response->get_if<tosk_protocol::resp::ContactRemoved>();
    // If the reply is not a ContactRemoved at all, removed is null and the success wording is
    // used.
    std::string line = removed != nullptr && !removed->found
                           ? fmt::format("{} was not in your contacts: nothing removed", nick)
                           : fmt::format("removed {} from contacts", nick);
    return view::into_report(format, view::LinesView({std::move(line)}));
  }
  if (std::holds_alternative<grammar::Add>(command)) return command::exec::exec_report(command, format, contact_added_lines);
  return command::exec::exec_report(command, format, contacts::contacts_lines);
}

tosk_protocol::Result<report::Report> run_contact_verify(const command::grammar::Verify& verify, ctx::Format format) {
  auto response = command::exec::exec(command::grammar::Commands{verify}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  // The report is built before the mismatch check, so the same rendering is presented on a
  // mismatch and returned on a match. The lambda captures verify by reference so the lines can
  // show the fingerprint given in the command.
  auto shown = view::report_value(format, *response, [&verify](const tosk_protocol::CmdResponse& reply) {
    return contact_verified_lines(reply, verify.fingerprint);
  });
  // A script checks the exit code: a mismatch verified nothing and must not
  // read as success.
  if (const auto* v = response->get_if<tosk_protocol::resp::ContactVerified>(); v != nullptr && !v->matched) {
    auto emitted = report::present_then_end(std::move(shown), format, verify_mismatch_exit);
    return std::unexpected(std::move(emitted.error()));
  }
  return shown;
}

}  // namespace tosk_cli::dispatch

namespace tosk_cli::quiet {

// Quiet needs no special handling: exec_report sends it and renders the reply with quiet_lines.
tosk_protocol::Result<report::Report> run(const command::grammar::Quiet& quiet, ctx::Format format) {
  return command::exec::exec_report(command::grammar::Commands{quiet}, format, quiet_lines);
}

}  // namespace tosk_cli::quiet

namespace tosk_cli::id {

using tosk_protocol::Result;

// Asks the daemon for this node's identity card over IPC and rebuilds the card from the reply's
// nick and peer key, with 1 as its leading field. Any other reply type becomes an
// unexpected_response error carrying a one-line debug form of what came back.
Result<tosk_protocol::IdCard> own_card() {
  auto response = command::exec::run_ipc(tosk_protocol::cmd::Cmd{tosk_protocol::cmd::IdCard{}});
  if (!response) return std::unexpected(std::move(response.error()));
  const auto* card = response->get_if<tosk_protocol::resp::IdCard>();
  if (card == nullptr) {
    return tosk_protocol::fail("unexpected_response",
                               "unexpected daemon response to id_card: " + report::debug_line(*response));
  }
  return tosk_protocol::IdCard{1, card->nick, card->peer_key_hex};
}

Result<report::Report> run_show(ctx::Format format) {
  auto card = own_card();
  if (!card) return std::unexpected(std::move(card.error()));
  // JSON output serialises the card itself, not the daemon's reply, and a failed conversion prints
  // JSON null instead of failing the command.
  if (format == ctx::Format::json) {
    auto value = tosk_protocol::to_json_value(*card);
    return report::Report{report::JsonValue{value ? std::move(*value) : tosk_protocol::Json(nullptr)}};
  }
  if (format == ctx::Format::binary) return report::Report{report::BinaryBytes{tosk_protocol::encode(*card)}};
  // Human output has three parts: the card's multi-line debug form, then randomart rows drawn from
  // the peer key hex, then a note on where the key is stored.
  std::vector<std::string> lines{report::debug_multi_line(*card)};
  for (auto& row : tosk_view::randomart::randomart(card->peer_key_hex)) lines.push_back(std::move(row));
  lines.emplace_back(
      "(durable identity — your peer key lives in ~/.tosk/identity.dat like an SSH host key: it survives sign-ins "
      "and restarts, and changes only if that file is lost)");
  return report::lines_report(std::move(lines));
}

// JSON is tried first, and only on bytes that are valid UTF-8. The binary decoder is the fallback.
// If neither yields a card, the error's context names both accepted forms.
Result<tosk_protocol::IdCard> parse_card(tosk_protocol::ByteView bytes) {
  const auto text = tosk_protocol::as_chars(bytes);
  if (tosk_protocol::valid_utf8(text)) {
    if (auto card = tosk_protocol::id_card_from_json(text)) return std::move(*card);
  }
  // A binary card starts with its version byte, which no JSON text does.
  if (auto card = tosk_protocol::decode<tosk_protocol::IdCard>(bytes)) return std::move(*card);
  return std::unexpected(
      tosk_protocol::Error("invalid_id_card", "invalid identity card").context("parse identity card (expect binary or JSON)"));
}

// to_contact is used only as a check before anything is sent: a card it rejects fails locally with
// "invalid identity card" context, and the daemon is never asked. Its result is then discarded,
// and the Add is built from the card's own nick and key.
Result<report::Report> run_import(const std::optional<std::string>& file, ctx::Format format) {
  auto bytes = read_card_input(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto card = parse_card(*bytes);
  if (!card) return std::unexpected(std::move(card.error()));
  if (auto contact = tosk_config::contacts::to_contact(*card); !contact) {
    return std::unexpected(std::move(contact.error()).context("invalid identity card"));
  }
  const command::grammar::Commands add = command::grammar::Add{card->nick, card->peer_key_hex};
  return command::exec::exec_ack(add, std::nullopt, format,
                                 "imported identity for " + tosk_protocol::escape_display(card->nick));
}

}  // namespace tosk_cli::id

namespace tosk_cli::net {

// Net has no other subcommand handled here: the diag command is always what is sent.
tosk_protocol::Result<report::Report> run_diag(ctx::Format format) {
  const command::grammar::Commands diag = command::grammar::Net{command::grammar::net::Diag{}};
  return command::exec::exec_report(diag, format, diag_lines);
}

}  // namespace tosk_cli::net

namespace tosk_cli::lookup {

namespace grammar = command::grammar;
using tosk_protocol::Result;

// Dispatches at compile time on the active alternative of the command variant, wrapping each
// handler's result in an optional. A verb not listed yields nullopt, meaning "not a lookup verb".
// The contact verbs pass the whole command rather than the verb because run_contacts inspects the
// variant itself.
std::optional<Result<report::Report>> route(const grammar::Commands& command, ctx::Format format) {
  return std::visit(
      [&](const auto& verb) -> std::optional<Result<report::Report>> {
        using V = std::remove_cvref_t<decltype(verb)>;
        if constexpr (std::is_same_v<V, grammar::Whois>) {
          return whoami::run_whois(verb, format);
        } else if constexpr (std::is_same_v<V, grammar::Claim>) {
          return claim::run_claim(verb, format);
        } else if constexpr (std::is_same_v<V, grammar::Claims>) {
          return claim::run_claims(format);
        } else if constexpr (std::is_same_v<V, grammar::Contacts> || std::is_same_v<V, grammar::Add> ||
                             std::is_same_v<V, grammar::Remove>) {
          return dispatch::run_contacts(command, format);
        } else if constexpr (std::is_same_v<V, grammar::Verify>) {
          return dispatch::run_contact_verify(verb, format);
        } else if constexpr (std::is_same_v<V, grammar::Quiet>) {
          return quiet::run(verb, format);
        } else if constexpr (std::is_same_v<V, grammar::Set>) {
          // Set has no handler of its own: exec_ack sends it, and its acknowledgement text repeats
          // the preference and value from the command.
          return command::exec::exec_ack(command, std::nullopt, format,
                                         fmt::format("set {} = {}", verb.pref, verb.value));
        } else if constexpr (std::is_same_v<V, grammar::Id>) {
          // Id with no subcommand, or with any subcommand other than Import, shows this node's own
          // card.
          if (verb.command) {
            if (const auto* import = std::get_if<grammar::identity::Import>(&*verb.command)) {
              return id::run_import(import->file, format);
            }
          }
          return id::run_show(format);
        } else if constexpr (std::is_same_v<V, grammar::Net>) {
          return net::run_diag(format);
        } else {
          return std::nullopt;
        }
      },
      command);
}

}  // namespace tosk_cli::lookup
