/*
 * Runs cohort commands against the relay's HTTPS API with the saved bearer token. `request_of`
 * maps each action to a GET path or a JSON POST. `run` sends it, turns a non-2xx status into a
 * readable refusal, and renders the parsed reply. Scripts get the JSON value without its "flare"
 * member; people get per-action lines. `cohort_action` turns the parsed command grammar into those
 * actions, reading post bodies from inline words, a file or stdin. The row helpers read loosely
 * typed JSON and show "-" for absent members.
 */
#include "tosk_cli/cohorts.h"

#include <fmt/format.h>

#include "tosk_cli/board_input.h"
#include "tosk_cli/cli_error.h"
#include "tosk_cli/relay_https.h"
#include "tosk_config/config.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::cohorts {

namespace {

using tosk_protocol::Result;

// When post is false the request is a GET, and body is never sent.
struct Request {
  bool post = false;
  std::string path;
  Json body;
};

Json text_body(const std::string& subject, const std::string& text) {
  return Json{{"subject", subject}, {"text", text}};
}

// For example, Reply{cohort 3, thread 9} becomes POST /cohorts/3/board/9/reply with
// {"subject","text"}. The final branch is the reply delete, which needs cohort, thread and reply
// ids.
Request request_of(const Action& action) {
  return std::visit(
      [](const auto& a) -> Request {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, List>) return {false, "/cohorts/api", nullptr};
        else if constexpr (std::is_same_v<A, Members>) return {false, fmt::format("/cohorts/api/{}/members", a.cohort), nullptr};
        else if constexpr (std::is_same_v<A, Board>) return {false, fmt::format("/cohorts/{}/board.json", a.cohort), nullptr};
        else if constexpr (std::is_same_v<A, Thread>)
          return {false, fmt::format("/cohorts/{}/board/thread/{}", a.cohort, a.thread), nullptr};
        else if constexpr (std::is_same_v<A, Post>)
          return {true, fmt::format("/cohorts/{}/board", a.cohort), text_body(a.subject, a.text)};
        else if constexpr (std::is_same_v<A, Reply>)
          return {true, fmt::format("/cohorts/{}/board/{}/reply", a.cohort, a.thread), text_body(a.subject, a.text)};
        else if constexpr (std::is_same_v<A, Delete>)
          return {true, fmt::format("/cohorts/{}/board/{}/delete", a.cohort, a.thread), Json::object()};
        else
          return {true, fmt::format("/cohorts/{}/board/{}/reply/{}/delete", a.cohort, a.thread, a.reply),
                  Json::object()};
      },
      action);
}

// The member as a non-empty list, else null.
const Json* list_of(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  // An empty array counts as absent, so callers print their "nothing here" text instead of no
  // lines.
  if (it == v.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Every line built from relay-supplied strings passes through this before printing.
std::string esc(const std::string& s) { return tosk_protocol::escape_display(s); }

// Not an object gives "no such thread". When replies_truncated is true, a note is added, naming
// the count of replies evicted since the relay started when that count is above zero. A count of 1
// reads "1 reply has been dropped".
std::vector<std::string> thread_lines(const Json& v) {
  std::vector<std::string> lines;
  if (!v.is_object()) return {"no such thread"};
  if (auto t = v.find("thread"); t != v.end())
    lines.push_back(esc(fmt::format("#{} {} \xE2\x80\x94 {}", str_of(*t, "id"), str_of(*t, "subject"), str_of(*t, "text"))));
  if (auto tr = v.find("replies_truncated"); tr != v.end() && tr->is_boolean() && tr->get<bool>()) {
    const auto ev = v.find("replies_evicted_since_boot");
    std::uint64_t n = 0;
    if (ev != v.end() && ev->is_number_unsigned()) n = ev->get<std::uint64_t>();
    if (n > 0)
      lines.push_back(fmt::format(
          "  \xE2\x80\xA6 older replies are not shown \xE2\x80\x94 this thread is full, and {} {} been dropped since "
          "the relay started",
          n, n == 1 ? "reply has" : "replies have"));
    else
      lines.emplace_back("  \xE2\x80\xA6 older replies are not shown \xE2\x80\x94 this thread is full");
  }
  if (auto r = v.find("replies"); r != v.end() && r->is_array())
    for (const auto& reply : *r) lines.push_back(esc(fmt::format("  {}: {}", str_of(reply, "nick"), str_of(reply, "text"))));
  // An object with none of thread, truncation flag or replies also reads as no such thread.
  if (lines.empty()) lines.emplace_back("no such thread");
  return lines;
}

// Each element of the named list goes through `row` and is then escaped; an absent or empty list
// gives the single `nothing` line.
template <class Row>
std::vector<std::string> rows(const Json& v, std::string_view member, std::string nothing, Row row) {
  const Json* list = list_of(v, member);
  if (!list) return {std::move(nothing)};
  std::vector<std::string> lines;
  for (const auto& e : *list) lines.push_back(esc(row(e)));
  return lines;
}

// The Board row builder captures the whole reply so `thread_row` can consult its
// threads_at_reply_cap map. Only the Post acknowledgement is escaped, because it carries the
// user's subject; the others print only numbers.
std::vector<std::string> human_lines(const Action& action, const Json& v) {
  return std::visit(
      [&](const auto& a) -> std::vector<std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, List>)
          return rows(v, "cohorts", "no cohorts \xE2\x80\x94 create one at " + tosk_config::site_host() + "/nicks", cohort_row);
        else if constexpr (std::is_same_v<A, Members>)
          return rows(v, "members", "no members", member_row);
        else if constexpr (std::is_same_v<A, Board>)
          return rows(v, "threads", "empty board", [&](const Json& t) { return thread_row(t, v); });
        else if constexpr (std::is_same_v<A, Thread>)
          return thread_lines(v);
        else if constexpr (std::is_same_v<A, Post>)
          return {esc(fmt::format("posted \"{}\" to #{}", a.subject, a.cohort))};
        else if constexpr (std::is_same_v<A, Reply>)
          return {fmt::format("replied in #{} thread #{}", a.cohort, a.thread)};
        else if constexpr (std::is_same_v<A, Delete>)
          return {fmt::format("deleted thread #{} from #{}", a.thread, a.cohort)};
        else
          return {fmt::format("deleted reply #{} from #{}", a.reply, a.cohort)};
      },
      action);
}

// The detail is the reply's string "error" member, escaped, else "no detail". The status picks
// advice for 401, 403, 404 and 429, and any other status is quoted with its number.
tosk_protocol::Error refusal(long status, const Json& v) {
  std::string detail = "no detail";
  if (v.is_object())
    if (auto e = v.find("error"); e != v.end() && e->is_string()) detail = e->get<std::string>();
  detail = esc(detail);
  std::string msg;
  switch (status) {
    case 401: msg = fmt::format("not signed in ({}) \xE2\x80\x94 run `tosk login`", detail); break;
    case 403:
      msg = fmt::format(
          "refused ({}) \xE2\x80\x94 cohorts need a custom nick with an active subscription, and only the owner can "
          "rename, delete, or change members",
          detail);
      break;
    case 404: msg = fmt::format("no such cohort, or you are not a member ({})", detail); break;
    case 429: msg = fmt::format("rate limited ({})", detail); break;
    default: msg = fmt::format("relay returned {}: {}", status, detail);
  }
  return tosk_protocol::Error("relay_refused", std::move(msg));
}

}  // namespace

// Strings come back bare; any other present value comes back as its JSON text, so 42 gives "42"
// and true gives "true". Absent, null or a non-object gives "-".
std::string str_of(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return "-";
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Only a real boolean true selects `yes`; the string "true", a number or an absent member all give
// `no`.
std::string flag(const Json& obj, std::string_view name, std::string_view yes, std::string_view no) {
  if (obj.is_object())
    if (auto it = obj.find(name); it != obj.end() && it->is_boolean() && it->get<bool>()) return std::string(yes);
  return std::string(no);
}

std::string cohort_row(const Json& c) {
  return fmt::format("#{} {}{} \xE2\x80\x94 {} member(s), owner {}", str_of(c, "id"), str_of(c, "name"),
                     flag(c, "mine", " (yours)", ""), str_of(c, "members"), str_of(c, "owner"));
}

std::string member_row(const Json& m) {
  return fmt::format("{} \xE2\x80\x94 {}, {}", str_of(m, "nick"), flag(m, "owner", "owner", "member"),
                     flag(m, "online", "online", "offline"));
}

// The cap map is keyed by the thread id as decimal text. A value of 0 gives " (full)", any other
// unsigned value gives " (dropping older)", and an id missing from the map gives no note. For
// example, id 12 with cap {"12":0} gives "#12 subj, 3 (full) by nick".
std::string thread_row(const Json& t, const Json& board) {
  std::string note;
  if (t.is_object() && board.is_object()) {
    const auto id = t.find("id");
    const auto cap = board.find("threads_at_reply_cap");
    if (id != t.end() && id->is_number_integer() && cap != board.end() && cap->is_object()) {
      // Integers beyond the signed 64-bit range are stored unsigned.
      const bool fits = id->is_number_unsigned() ? id->get<std::uint64_t>() <= INT64_MAX : true;
      if (fits) {
        const auto n = cap->find(std::to_string(id->get<std::int64_t>()));
        if (n != cap->end() && n->is_number_unsigned())
          note = n->get<std::uint64_t>() == 0 ? " (full)" : " (dropping older)";
      }
    }
  }
  return fmt::format("#{} {} \xE2\x80\x94 {}{} by {}", str_of(t, "id"), str_of(t, "subject"), str_of(t, "reply_count"),
                     note, str_of(t, "nick"));
}

// A missing token stops the command before any network call, with the auth-required error that
// callers can recognise.
Result<report::Report> run(ctx::Format format, Action action, const tosk_config::Env& env) {
  const auto token = tosk_config::Config::load_or_default(env).relay_token(env);
  if (!token)
    return std::unexpected(
        CliError::auth_required("no relay token \xE2\x80\x94 run `tosk login`, or set TOSK_RELAY_TOKEN for an agent")
            .to_error());
  const std::string base = relay_https::trim_base(tosk_platform::update::relay_url::resolve(std::nullopt, env));
  auto req = request_of(action);
  relay_https::Headers headers{{"authorization", "Bearer " + *token}};
  std::optional<std::string> body;
  // Only POSTs get a content type and a body; GETs send neither.
  if (req.post) {
    headers.emplace_back("content-type", "application/json");
    body = req.body.dump();
  }
  auto reply = relay_https::call(base + req.path, std::move(headers), std::move(body), env);
  if (!reply) return std::unexpected(std::move(reply.error()));
  Json v = Json::parse(reply->body, nullptr, false);
  // An unparsable body becomes null, so a refusal says "no detail" and the line builders fall back
  // to their empty texts.
  if (v.is_discarded()) v = nullptr;
  // Only 2xx counts as success. Redirects and informational codes are refusals too.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(refusal(reply->status, v));
  // Under json and binary alike, the reply goes out as a JSON value.
  if (format != ctx::Format::human) {
    if (v.is_object()) v.erase("flare");
    return report::JsonValue{std::move(v)};
  }
  return report::lines_report(human_lines(action, v));
}

}  // namespace tosk_cli::cohorts

namespace tosk_cli::dispatch {

namespace grammar = command::grammar;

// No subcommand, or list, means List. A board without a subcommand, or with list, shows the board.
tosk_protocol::Result<cohorts::Action> cohort_action(const std::optional<grammar::CohortsCommand>& command) {
  if (!command || std::holds_alternative<grammar::cohorts::List>(*command)) return cohorts::List{};
  if (const auto* m = std::get_if<grammar::cohorts::Members>(&*command)) return cohorts::Members{m->id};
  // Anything neither List nor Members is read as Board; std::get throws if the variant holds
  // something else.
  const auto& b = std::get<grammar::cohorts::Board>(*command);
  if (!b.command) return cohorts::Board{b.id};
  return std::visit(
      [&](const auto& sub) -> tosk_protocol::Result<cohorts::Action> {
        using S = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, grammar::board::List>) {
          return cohorts::Board{b.id};
        } else if constexpr (std::is_same_v<S, grammar::board::Thread>) {
          return cohorts::Thread{b.id, sub.thread};
        } else if constexpr (std::is_same_v<S, grammar::board::Post>) {
          // board_body's refusals pass through unchanged: both file and words given, an unreadable
          // source, or blank content.
          auto text = board_body(sub.file, sub.text);
          if (!text) return std::unexpected(std::move(text.error()));
          return cohorts::Post{sub.subject, std::move(*text), b.id};
        } else if constexpr (std::is_same_v<S, grammar::board::Reply>) {
          auto text = board_body(sub.file, sub.text);
          if (!text) return std::unexpected(std::move(text.error()));
          // A reply without a subject takes one cut from its body, at most 140 bytes.
          auto r = board_reply(sub.subject, b.id, sub.thread, std::move(*text));
          return cohorts::Reply{std::move(r.subject), std::move(r.body), b.id, sub.thread};
        } else if constexpr (std::is_same_v<S, grammar::board::Delete>) {
          return cohorts::Delete{b.id, sub.thread};
        } else {
          return cohorts::DeleteReply{b.id, sub.thread, sub.reply};
        }
      },
      *b.command);
}

}  // namespace tosk_cli::dispatch
