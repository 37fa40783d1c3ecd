/*
 * Sends board posts, replies, upvotes and deletes straight to the relay over HTTPS instead of
 * through the daemon. Each request is signed with the identity's signing key over path, nick,
 * timestamp, nonce and body. `Action` maps each write variant to its path, JSON body and
 * acknowledgement line, and `http_action` builds one from the parsed bbs command. `write` sends
 * once. When the relay answers that the nick has no bound key, it binds the key with the saved
 * bearer token and sends exactly once more.
 */
#include "tosk_cli/bbs/http_write.h"

#include <fmt/format.h>

#include "tosk_cli/board_input.h"
#include "tosk_cli/cli_error.h"
#include "tosk_cli/relay_https.h"
#include "tosk_config/config.h"
#include "tosk_platform/http.h"
#include "tosk_platform/identity.h"
#include "tosk_platform/sys.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/http_sign.h"

namespace tosk_cli::bbs::http {

namespace {

using tosk_protocol::Json;
using tosk_protocol::Result;

// ASCII letters only; bytes of non-ASCII UTF-8 pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The reply's "id" when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> reply_id(const std::string& body) {
  // Parsing without exceptions: a malformed body becomes a discarded value, which is not an
  // object, so no id is reported.
  const Json v = Json::parse(body, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("id");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned id above INT64_MAX would not convert faithfully, so it is dropped and the
  // acknowledgement goes out without its "(#id)".
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// Ties the signing key to the nick on the relay, authorised by the bearer token that login saved.
// The key goes up as hex. No token gives the auth-required error before any request, and a non-2xx
// status becomes relay_refused carrying status and body.
Result<void> bind(const std::string& base, const tosk_protocol::crypto::Ed25519Public& pub,
                  const tosk_config::Env& env) {
  const auto token = tosk_config::Config::load_or_default(env).relay_token(env);
  if (!token)
    return std::unexpected(
        CliError::auth_required("no saved credential to bind the signing key \xE2\x80\x94 run `tosk login` first")
            .to_error());
  const Json body{{"signing_pubkey", tosk_protocol::hex::encode(pub.bytes)}};
  auto reply = relay_https::call(base + "/nick/bind",
                                 {{"authorization", "Bearer " + *token}, {"content-type", "application/json"}},
                                 body.dump(), env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!tosk_platform::http::is_success(reply->status))
    return tosk_protocol::fail("relay_refused",
                               fmt::format("binding signing key failed ({}): {}", reply->status, reply->body));
  return {};
}

}  // namespace

// For example, Upvote{kind "thread", id 7} gives "upvoted thread #7", and Reply{thread 4} gives
// "replied in thread #4".
std::string Action::ack() const {
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Post>) return "posted";
        else if constexpr (std::is_same_v<W, Reply>) return fmt::format("replied in thread #{}", w.thread);
        else if constexpr (std::is_same_v<W, Upvote>) return fmt::format("upvoted {} #{}", w.kind, w.id);
        else return fmt::format("deleted {} #{}", w.kind, w.id);
      },
      write);
}

// A Delete whose kind is exactly "reply" goes to /bbs/reply/{id}/delete, and any other kind to
// /bbs/{id}/delete. An upvote's kind travels in the body, not the path.
std::string Action::path() const {
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Post>) return "/bbs";
        else if constexpr (std::is_same_v<W, Reply>) return fmt::format("/bbs/{}/reply", w.thread);
        else if constexpr (std::is_same_v<W, Upvote>) return fmt::format("/bbs/{}/upvote", w.id);
        else return w.kind == "reply" ? fmt::format("/bbs/reply/{}/delete", w.id) : fmt::format("/bbs/{}/delete", w.id);
      },
      write);
}

// The body string is both signed and sent, so it must be produced once and reused unchanged. A
// Delete sends the literal "{}".
std::string Action::body() const {
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Post> || std::is_same_v<W, Reply>)
          return Json{{"subject", w.subject}, {"text", w.text}}.dump();
        else if constexpr (std::is_same_v<W, Upvote>) return Json{{"kind", w.kind}}.dump();
        else return "{}";
      },
      write);
}

// Only the exact values "1" and "true" switch HTTP writes on; "TRUE", "yes" or an unset variable
// leave them off.
bool enabled(const tosk_config::Env& env) {
  const auto v = env.raw("TOSK_BBS_HTTP");
  return v && (*v == "1" || *v == "true");
}

Result<Outcome> send(std::string_view base, std::string_view nick, const tosk_protocol::crypto::Ed25519SigningKey& key,
                     const Action& action, const tosk_config::Env& env) {
  const std::string path = action.path();
  const std::string body = action.body();
  const auto ts = tosk_platform::sys::now_secs();
  // 16 random bytes give a 32-character hex nonce, so the same body sent twice still has different
  // signed bytes.
  const std::string nonce = tosk_protocol::hex::encode(tosk_protocol::crypto::random_array<16>());
  auto signed_bytes = tosk_protocol::signing_bytes(path, nick, ts, nonce, body);
  if (!signed_bytes) return std::unexpected(std::move(signed_bytes.error()));
  // The signature covers the path without the base URL, so the same signed bytes hold whatever
  // relay address is resolved.
  const auto sig = key.sign(*signed_bytes);
  auto reply = relay_https::call(relay_https::trim_base(base) + path,
                                 {{"x-tosk-nick", std::string(nick)},
                                  {"x-tosk-ts", std::to_string(ts)},
                                  {"x-tosk-nonce", nonce},
                                  {"x-tosk-sig", tosk_protocol::hex::encode(sig.bytes)},
                                  {"content-type", "application/json"}},
                                 body, env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only a 401 whose body mentions "no bound key" asks for binding. Any other 401 falls through to
  // the refusal below.
  if (reply->status == 401 && reply->body.find("no bound key") != std::string::npos) return Unbound{};
  if (!tosk_platform::http::is_success(reply->status))
    return tosk_protocol::fail("relay_refused",
                               fmt::format("relay rejected write ({}): {}", reply->status, reply->body));
  std::string line = action.ack();
  if (auto id = reply_id(reply->body)) line += fmt::format(" (#{})", *id);
  return Accepted{report::lines_report({std::move(line)})};
}

// The nick comes from the argument, else from the saved config. Without either, nothing is sent.
Result<report::Report> write(const Action& action, std::optional<std::string> nick, const tosk_config::Env& env) {
  if (!nick) nick = tosk_config::Config::load_or_default(env).nick;
  if (!nick) return tosk_protocol::fail("no_nick", "no nick configured \xE2\x80\x94 run `tosk login` first");
  const std::string base = relay_https::trim_base(tosk_platform::update::relay_url::resolve(std::nullopt, env));
  const auto identity = tosk_platform::identity::ephemeral();
  const auto key = identity.signing_key();
  // The same key signs both attempts, so the binding made after the first attempt is what lets the
  // second succeed.
  auto first = send(base, *nick, key, action, env);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto* ok = std::get_if<Accepted>(&*first)) return std::move(ok->report);
  // Binding happens only after an Unbound answer, never up front.
  if (auto bound = bind(base, key.public_key(), env); !bound) return std::unexpected(std::move(bound.error()));
  auto again = send(base, *nick, key, action, env);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto* ok = std::get_if<Accepted>(&*again)) return std::move(ok->report);
  // A second Unbound answer means the bind call succeeded but had no effect on the relay's view.
  return tosk_protocol::fail("relay_refused", "relay still reports the nick as unbound after binding");
}

}  // namespace tosk_cli::bbs::http

namespace tosk_cli::bbs {

namespace grammar = command::grammar;

// Words are joined with single spaces, and kinds are lowercased so that "Reply" still selects the
// reply delete path. Non-write bbs commands give none.
std::optional<http::Action> http_action(const grammar::BbsCommand& command) {
  using namespace http;
  return std::visit(
      [](const auto& c) -> std::optional<Action> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, grammar::bbs::Post>) return Action{Post{c.subject, dispatch::join_words(c.text)}};
        else if constexpr (std::is_same_v<C, grammar::bbs::Reply>)
          return Action{Reply{c.subject, dispatch::join_words(c.text), c.id}};
        else if constexpr (std::is_same_v<C, grammar::bbs::Upvote>) return Action{Upvote{lower(c.kind), c.id}};
        else if constexpr (std::is_same_v<C, grammar::bbs::Delete>) return Action{Delete{lower(c.kind), c.id}};
        else return std::nullopt;
      },
      command);
}

// Empty for any command that is not a post, reply, upvote or delete.
std::string write_ack_fallback(const grammar::BbsCommand& command) {
  const auto action = http_action(command);
  return action ? action->ack() : std::string();
}

}  // namespace tosk_cli::bbs
