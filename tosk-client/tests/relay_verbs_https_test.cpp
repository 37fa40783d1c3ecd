// Cohort verbs and signed board writes against the stand-in's HTTPS routes,
// called in this process; every request is read back from its record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "https_relay.h"
#include "tosk_cli/bbs/http_write.h"
#include "tosk_cli/cohorts.h"
#include "tosk_cli/exit.h"
#include "tosk_config/config.h"
#include "tosk_protocol/hex.h"

namespace tosk_test {
namespace {

using Json = nlohmann::json;
namespace cohorts = tosk_cli::cohorts;
namespace bbs_http = tosk_cli::bbs::http;
using tosk_cli::ctx::Format;

// Takes the human-readable lines out of a report; if the report holds another alternative,
// std::get throws bad_variant_access and gtest records the test as failed.
std::vector<std::string> lines_of(const tosk_cli::report::Report& r) {
  return std::get<tosk_cli::report::Lines>(r).lines;
}

TEST(Cohorts, NoTokenSendsNothing) {
  HttpsRelay r;
  const cohorts::Action actions[] = {cohorts::List{},         cohorts::Members{1},        cohorts::Board{1},
                                     cohorts::Thread{1, 2},   cohorts::Post{"s", "t", 1}, cohorts::Reply{"s", "t", 1, 2},
                                     cohorts::Delete{1, 2},   cohorts::DeleteReply{1, 2, 3}};
  for (const auto& a : actions) {
    auto res = cohorts::run(Format::human, a, r.env());
    ASSERT_FALSE(res);
    EXPECT_EQ(tosk_cli::exit::code_for(res.error()), 8u);
    EXPECT_EQ(res.error().message(), "no relay token \xE2\x80\x94 run `tosk login`, or set TOSK_RELAY_TOKEN for an agent");
  }
  EXPECT_EQ(r.requests(), 0u);
}

TEST(Cohorts, RequestsAndReplies) {
  HttpsRelay r;
  // A trailing slash on the configured relay gives one slash before the path.
  const auto env = r.env({{"TOSK_RELAY_TOKEN", "tok-1"}, {"TOSK_SERVER", r.relay.wss_url() + "/"}});
  struct Case {
    const char* name;
    cohorts::Action action;
    std::string answer;  // "METHOD PATH STATUS BODY"
    std::vector<std::string> lines;
    std::string error;
  };
  // Some cases test loose relay JSON. In "list", mine:1 is not shown as "(yours)", members:false
  // prints as "false" and a missing owner prints as "-". In "board caps", a cap value of 0 prints
  // "(full)", 3 prints "(dropping older)", and an absent one prints nothing. Thread notices switch
  // between "1 reply has" and "4 replies have", and drop the count clause when the count is
  // absent. A non-JSON body reads as "no such thread". An escape byte from the relay prints as the
  // text \x1b.
  const Case cases[] = {
      {"list", cohorts::List{},
       R"(GET /cohorts/api 200 {"cohorts":[{"id":3,"name":"crew","mine":true,"members":4,"owner":"ann"},{"id":4,"name":"x","mine":1,"members":false}]})",
       {"#3 crew (yours) \xE2\x80\x94 4 member(s), owner ann", "#4 x \xE2\x80\x94 false member(s), owner -"}},
      {"no cohorts", cohorts::List{}, R"(GET /cohorts/api 200 {"cohorts":[]})",
       {"no cohorts \xE2\x80\x94 create one at " + tosk_config::site_host() + "/nicks"}},
      {"members", cohorts::Members{3},
       R"(GET /cohorts/api/3/members 200 {"members":[{"nick":"ann","owner":true,"online":false},{"nick":"bo"}]})",
       {"ann \xE2\x80\x94 owner, offline", "bo \xE2\x80\x94 member, offline"}},
      {"board caps", cohorts::Board{3},
       R"(GET /cohorts/3/board.json 200 {"threads":[{"id":7,"subject":"a","reply_count":9,"nick":"ann"},{"id":8,"subject":"b","reply_count":2,"nick":"bo"},{"id":9,"subject":"c","reply_count":1,"nick":"cy"}],"threads_at_reply_cap":{"7":0,"8":3}})",
       {"#7 a \xE2\x80\x94 9 (full) by ann", "#8 b \xE2\x80\x94 2 (dropping older) by bo", "#9 c \xE2\x80\x94 1 by cy"}},
      {"thread, one dropped", cohorts::Thread{3, 7},
       R"(GET /cohorts/3/board/thread/7 200 {"thread":{"id":7,"subject":"a","text":"hi"},"replies_truncated":true,"replies_evicted_since_boot":1,"replies":[{"nick":"bo","text":"yo"}]})",
       {"#7 a \xE2\x80\x94 hi",
        "  \xE2\x80\xA6 older replies are not shown \xE2\x80\x94 this thread is full, and 1 reply has been dropped since the relay started",
        "  bo: yo"}},
      {"thread, four dropped", cohorts::Thread{3, 7},
       R"(GET /cohorts/3/board/thread/7 200 {"replies_truncated":true,"replies_evicted_since_boot":4})",
       {"  \xE2\x80\xA6 older replies are not shown \xE2\x80\x94 this thread is full, and 4 replies have been dropped since the relay started"}},
      {"thread, count absent", cohorts::Thread{3, 7}, R"(GET /cohorts/3/board/thread/7 200 {"replies_truncated":true})",
       {"  \xE2\x80\xA6 older replies are not shown \xE2\x80\x94 this thread is full"}},
      {"thread, not JSON", cohorts::Thread{3, 7}, "GET /cohorts/3/board/thread/7 200 <html>", {"no such thread"}},
      {"relay text escaped", cohorts::Members{3}, "GET /cohorts/api/3/members 200 {\"members\":[{\"nick\":\"a\\u001b[2J\"}]}",
       {"a\\x1b[2J \xE2\x80\x94 member, offline"}},
      {"post", cohorts::Post{"hello", "body", 3}, R"(POST /cohorts/3/board 200 {"id":1})", {"posted \"hello\" to #3"}},
      {"reply", cohorts::Reply{"s", "t", 3, 7}, "POST /cohorts/3/board/7/reply 200", {"replied in #3 thread #7"}},
      {"delete", cohorts::Delete{3, 7}, "POST /cohorts/3/board/7/delete 200", {"deleted thread #7 from #3"}},
      {"delete reply", cohorts::DeleteReply{3, 7, 5}, "POST /cohorts/3/board/7/reply/5/delete 200",
       {"deleted reply #5 from #3"}},
      {"401", cohorts::List{}, R"(GET /cohorts/api 401 {"error":"expired"})", {},
       "not signed in (expired) \xE2\x80\x94 run `tosk login`"},
      {"403", cohorts::Members{3}, R"(GET /cohorts/api/3/members 403 {"error":"no"})", {},
       "refused (no) \xE2\x80\x94 cohorts need a custom nick with an active subscription, and only the owner can "
       "rename, delete, or change members"},
      {"404", cohorts::Board{3}, R"(GET /cohorts/3/board.json 404 {"error":"gone"})", {},
       "no such cohort, or you are not a member (gone)"},
      {"429", cohorts::List{}, R"(GET /cohorts/api 429 {"error":"slow down"})", {}, "rate limited (slow down)"},
      {"500 empty", cohorts::List{}, "GET /cohorts/api 500", {}, "relay returned 500: no detail"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.relay.control("answer " + c.answer));
    auto res = cohorts::run(Format::human, c.action, env);
    auto req = r.request(n++);
    ASSERT_TRUE(req);
    // The first two whitespace-separated words of `answer` are the method and path expected, e.g.
    // "POST /cohorts/3/board/7/delete 200" gives POST and /cohorts/3/board/7/delete.
    std::istringstream in(c.answer);
    std::string method, path;
    in >> method >> path;
    EXPECT_EQ((*req)["method"], method);
    EXPECT_EQ((*req)["path"], path);
    EXPECT_EQ(header(*req, "authorization"), "Bearer tok-1");
    // Writes carry a JSON body: Post and Reply send an object that starts with the subject, while
    // deletes send an empty object.
    if (method == "POST") {
      EXPECT_EQ(header(*req, "content-type"), "application/json");
      const std::string body = (*req)["body"];
      if (std::holds_alternative<cohorts::Post>(c.action) || std::holds_alternative<cohorts::Reply>(c.action))
        EXPECT_TRUE(body.starts_with(R"({"subject":)")) << body;
      else
        EXPECT_EQ(body, "{}");
    }
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(lines_of(*res), c.lines);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
      // Refusals from the relay map to exit code 1, unlike the exit code 8 for a missing token.
      EXPECT_EQ(tosk_cli::exit::code_for(res.error()), 1u);
    }
  }
}

// In JSON output only the top-level "flare" key is removed; the nested "flare" under "more" and
// every other key pass through unchanged.
TEST(Cohorts, JsonDropsOnlyFlare) {
  HttpsRelay r;
  ASSERT_TRUE(r.relay.control(R"(answer GET /cohorts/api 200 {"flare":"x","cohorts":[],"more":{"flare":1}})"));
  auto res = cohorts::run(Format::json, cohorts::List{}, r.env({{"TOSK_RELAY_TOKEN", "t"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(std::get<tosk_cli::report::JsonValue>(*res).value.dump(), R"({"cohorts":[],"more":{"flare":1}})");
}

TEST(Cohorts, PlainBaseNeedsTheOverride) {
  HttpsRelay r;
  auto res = cohorts::run(Format::human, cohorts::List{},
                          r.env({{"TOSK_RELAY_TOKEN", "t"}, {"TOSK_SERVER", r.relay.ws_url()}}));
  ASSERT_FALSE(res);
  EXPECT_EQ(r.requests(), 0u);
}

// The request's signature checked with OpenSSL over bytes rebuilt from what
// the relay received.
bool signature_verifies(const Json& req, const std::string& pub_hex) {
  // If either the public key or the signature header is not valid hex, the function returns false
  // before any crypto call.
  const auto pub = tosk_protocol::hex::decode_vec(pub_hex);
  const auto sig = tosk_protocol::hex::decode_vec(*header(req, "x-tosk-sig"));
  if (!pub || !sig) return false;
  // Rebuilds the signed bytes: the tag "tosk-bbs-v1", then the path, nick, timestamp and nonce,
  // each followed by a newline, and the body last with no trailing newline.
  const std::string msg = "tosk-bbs-v1\n" + req["path"].get<std::string>() + "\n" + *header(req, "x-tosk-nick") + "\n" +
                          *header(req, "x-tosk-ts") + "\n" + *header(req, "x-tosk-nonce") + "\n" +
                          req["body"].get<std::string>();
  // Ed25519 signs in one pass, so no digest is given to EVP_DigestVerifyInit, and the whole
  // message goes to EVP_DigestVerify at once.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The checks short-circuit, so a failed key or context allocation skips verification and yields
  // false.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                   msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Requires exactly `n` characters from 0-9a-f, so uppercase hex fails; a 32-byte key is 64
// characters.
bool is_lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Three requests are recorded: a signed POST /bbs, a /nick/bind that registers the signing key
// under the bearer token, and the same POST again. The configured answer {"id":42} becomes "posted
// (#42)".
TEST(SignedWrites, BindOnFirstRefusalThenPost) {
  HttpsRelay r;
  ASSERT_TRUE(r.relay.control(R"(answer POST /bbs 200 {"id":42})"));
  auto res = bbs_http::write(bbs_http::Action{bbs_http::Post{"hi", "there"}}, "ann", r.env({{"TOSK_RELAY_TOKEN", "tok-9"}}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(lines_of(*res), std::vector<std::string>{"posted (#42)"});
  ASSERT_EQ(r.requests(), 3u);
  const Json first = *r.request(0);
  const Json bind = *r.request(1);
  const Json again = *r.request(2);
  EXPECT_EQ(bind["path"], "/nick/bind");
  EXPECT_EQ(header(bind, "authorization"), "Bearer tok-9");
  // The bound key is read from the bind body; 64 lowercase hex characters are 32 bytes, the size
  // of an Ed25519 public key.
  const std::string pub = Json::parse(bind["body"].get<std::string>())["signing_pubkey"];
  EXPECT_TRUE(is_lower_hex(pub, 64));
  for (const auto& req : {first, again}) {
    EXPECT_EQ(req["path"], "/bbs");
    EXPECT_EQ(req["body"], R"({"subject":"hi","text":"there"})");
    std::vector<std::string> names;
    // Header names are lowercased before filtering, so case does not matter, but their order does:
    // nick, ts, nonce, sig, then content-type.
    for (const auto& h : req["headers"]) {
      std::string n = h[0];
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n.starts_with("x-tosk-") || n == "content-type") names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-tosk-nick", "x-tosk-ts", "x-tosk-nonce", "x-tosk-sig", "content-type"}));
    EXPECT_EQ(header(req, "x-tosk-nick"), "ann");
    // The nonce is 16 bytes (32 hex characters) and the signature is 64 bytes (128 hex
    // characters), the Ed25519 signature size.
    EXPECT_TRUE(is_lower_hex(*header(req, "x-tosk-nonce"), 32));
    EXPECT_TRUE(is_lower_hex(*header(req, "x-tosk-sig"), 128));
    EXPECT_TRUE(signature_verifies(req, pub));
  }
  // The retry signs with a fresh nonce rather than resending the first one.
  EXPECT_NE(header(first, "x-tosk-nonce"), header(again, "x-tosk-nonce"));
}

TEST(SignedWrites, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    tosk_config::Env::Vars extra;
    std::string error;
    std::uint32_t exit;
    std::size_t requests;
  };
  const Case cases[] = {
      {"401 without the phrase", {R"(answer POST /bbs/5/upvote 401 {"error":"banned"})"}, {{"TOSK_RELAY_TOKEN", "t"}},
       R"(relay rejected write (401): {"error":"banned"})", 1, 3},
      {"still unbound", {"answer POST /nick/bind 204"}, {{"TOSK_RELAY_TOKEN", "t"}},
       "relay still reports the nick as unbound after binding", 1, 3},
      {"bind refused", {R"(answer POST /nick/bind 403 nope)"}, {{"TOSK_RELAY_TOKEN", "t"}},
       "binding signing key failed (403): nope", 1, 2},
      {"no token to bind", {}, {}, "no saved credential to bind the signing key \xE2\x80\x94 run `tosk login` first", 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsRelay r;
    for (const auto& line : c.controls) ASSERT_TRUE(r.relay.control(line));
    auto res = bbs_http::write(bbs_http::Action{bbs_http::Upvote{"thread", 5}}, "ann", r.env(c.extra));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(tosk_cli::exit::code_for(res.error()), c.exit);
    EXPECT_EQ(r.requests(), c.requests);
  }
}

}  // namespace
}  // namespace tosk_test
