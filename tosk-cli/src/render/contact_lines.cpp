/*
 * Renders contact trust and the replies to add, verify and policy commands as text lines. A
 * contact's trust comes from comparing its pinned (verified) key with the key messages are routed
 * to. Keys are shown shortened, and for unconfirmed or mismatched keys also as randomart, so the
 * user can compare fingerprints with the peer over another channel. Renderers return "unexpected
 * reply" or no lines when the reply is not the type they expect, and every text from the reply
 * passes through esc.
 */
#include "tosk_cli/render/contact_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_protocol/cmd_rules.h"
#include "tosk_view/randomart.h"

namespace tosk_cli::contacts {

namespace {

using render_text::esc;
using tosk_protocol::wire::payloads::ContactTrust;

enum class Trust { verified, stale_pin, unconfirmable, unverified };

// With no pinned key the contact is unverified; with a pin but no routing key it is unconfirmable;
// otherwise it is verified when the two keys match and stale_pin when they differ.
Trust trust_of(const ContactTrust& c) {
  if (!c.verified_key_hex) return Trust::unverified;
  if (!c.routing_key_hex) return Trust::unconfirmable;
  return *c.routing_key_hex == *c.verified_key_hex ? Trust::verified : Trust::stale_pin;
}

}  // namespace

std::string short_key(const std::optional<std::string>& key) {
  if (!key) return "(none known)";
  // Only the first eight characters are shown, followed by an ellipsis; a missing key reads "(none
  // known)".
  return esc(render_text::head_chars(*key, 8)) + "…";
}

std::string contact_line(const ContactTrust& c) {
  // unverified breaks out of the switch to the line after it, so every Trust value returns a line.
  switch (trust_of(c)) {
    case Trust::verified:
      return fmt::format("{}: verified  key {}", esc(c.nick), short_key(c.routing_key_hex));
    case Trust::stale_pin:
      return fmt::format("{}: stale-pin  pinned {}  routing {}", esc(c.nick), short_key(c.verified_key_hex),
                         short_key(c.routing_key_hex));
    case Trust::unconfirmable:
      return fmt::format("{}: unconfirmable  pinned {}  routing (none known)", esc(c.nick),
                         short_key(c.verified_key_hex));
    case Trust::unverified:
      break;
  }
  return fmt::format("{}: unverified  routing {}", esc(c.nick), short_key(c.routing_key_hex));
}

std::vector<std::string> contacts_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* list = reply.get_if<tosk_protocol::resp::ContactsList>();
  if (list == nullptr) return {};
  if (list->contacts.empty()) {
    return {"no contacts", "  (`tosk add <nick>` to add one; `tosk verify <nick> <fingerprint>` to confirm it)"};
  }
  std::vector<std::string> out;
  for (const auto& c : list->contacts) out.push_back(contact_line(c));
  // The explanation is added once, after all contact lines, if any contact is stale_pin.
  if (std::ranges::any_of(list->contacts, [](const auto& c) { return trust_of(c) == Trust::stale_pin; })) {
    out.insert(out.end(), {"", "stale-pin: the confirmed key is no longer the key we route to. They may have",
                           "reinstalled, or the relay may be substituting a key — this cannot tell those",
                           "apart. Re-check the fingerprint out of band, then `tosk verify <nick> <fp>`."});
  }
  return out;
}

}  // namespace tosk_cli::contacts

namespace tosk_cli::dispatch {

namespace {

using render_text::esc;

// Each randomart row is moved into out in order, so the picture stays below the lines already
// there.
void append_art(std::vector<std::string>& out, std::string_view key) {
  for (auto& row : tosk_view::randomart::randomart(key)) out.push_back(std::move(row));
}

}  // namespace

std::vector<std::string> contact_added_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* added = reply.get_if<tosk_protocol::resp::ContactAdded>();
  if (added == nullptr) return {"unexpected reply"};
  const std::string nick = esc(added->added);
  std::vector<std::string> out = {fmt::format("added {} to contacts", nick)};
  // A verified contact gets only the added line, with no key or advice.
  if (added->verified) return out;
  // The relay-reported key is shown as art and in full, so the peer's reading can be checked
  // against it.
  if (added->peer_key_hex) {
    out.push_back(fmt::format("the key we route to for {} — the relay's claim:", nick));
    append_art(out, *added->peer_key_hex);
    out.push_back(esc(*added->peer_key_hex));
    out.push_back(fmt::format("before anything sensitive: have {} read you their fingerprint over a channel the "
                              "relay does not control, then `tosk verify {} <fingerprint>`.",
                              nick, nick));
    return out;
  }
  out.push_back(fmt::format(
      "no key known yet — once you have {}'s fingerprint from them directly, run `tosk verify {} <fingerprint>`.",
      nick, nick));
  return out;
}

std::vector<std::string> contact_verified_lines(const tosk_protocol::CmdResponse& reply, std::string_view typed) {
  // Builds the base lines first, then adds a note only for a match made on less than the whole
  // key.
  auto out = contact_verified_lines(reply);
  const auto* v = reply.get_if<tosk_protocol::resp::ContactVerified>();
  if (v == nullptr || !v->matched || !v->routing_key_hex) return out;
  // A prefix confirms less than the whole key: said, so a shortened
  // fingerprint read out is not taken for the full check.
  const auto cleaned = tosk_protocol::cmd::normalize_fingerprint(typed);
  // A fingerprint that fails normalizing, or is at least as long as the key, adds nothing; 16
  // typed digits against a 64-digit key add "the first 16 of the key's 64".
  if (!cleaned || cleaned->size() >= v->routing_key_hex->size()) return out;
  out.push_back(fmt::format("matched on a prefix: the first {} of the key's {} hex digits; the whole fingerprint "
                            "(`tosk id show` on {}'s side) is the stronger check",
                            cleaned->size(), v->routing_key_hex->size(), esc(v->nick)));
  return out;
}

std::vector<std::string> contact_verified_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* v = reply.get_if<tosk_protocol::resp::ContactVerified>();
  if (v == nullptr) return {"unexpected reply"};
  // A match is one line; a mismatch warns and shows what is actually routed to.
  if (v->matched) return {fmt::format("{} verified ✓", esc(v->nick))};
  std::vector<std::string> out = {fmt::format("FINGERPRINT MISMATCH for {} — nothing was verified.", esc(v->nick))};
  if (v->routing_key_hex) {
    // The mismatch shows 16 leading characters, twice what short_key shows, plus the art.
    out.push_back(fmt::format("we are routing to {}…", esc(render_text::head_chars(*v->routing_key_hex, 16))));
    append_art(out, *v->routing_key_hex);
  } else {
    out.emplace_back("we are routing to unknown…");
  }
  out.emplace_back(
      "if they read you something else, do not send them anything sensitive: the key you are talking to is not "
      "theirs.");
  return out;
}

std::vector<std::string> pending_lines(const tosk_protocol::CmdResponse& reply) {
  const auto* p = reply.get_if<tosk_protocol::resp::PolicyPending>();
  // A wrong reply type gives "unexpected response" here, worded differently from the contact
  // renderers.
  if (p == nullptr) return {"unexpected response"};
  if (p->prompts.empty()) return {"nothing waiting on you"};
  std::vector<std::string> out;
  for (const auto& prompt : p->prompts) {
    out.push_back(fmt::format("{}  {} wants {} — {}", esc(prompt.token), esc(prompt.agent_label),
                              esc(prompt.capability), esc(prompt.summary)));
  }
  return out;
}

std::vector<std::string> policy_decided_lines(const tosk_protocol::CmdResponse& reply, std::string_view token,
                                              bool approve) {
  const auto* d = reply.get_if<tosk_protocol::resp::PolicyDecided>();
  // With no PolicyDecided reply, or one that resolved nothing, no lines are returned and the
  // caller decides what to report.
  if (d == nullptr || !d->resolved) return {};
  if (approve) return {fmt::format("approved {} — the held request runs now", esc(token))};
  return {fmt::format("denied {} — the held request is refused", esc(token))};
}

// Built with code "not_found" and one message covering unknown, answered and timed-out tokens,
// since the reply cannot tell these apart.
tosk_protocol::Error no_pending_request(std::string_view token) {
  return tosk_protocol::Error(
      "not_found", fmt::format("no pending request {} (unknown, already answered or timed out) — `tosk pending` "
                               "lists what is waiting",
                               esc(token)));
}

}  // namespace tosk_cli::dispatch
