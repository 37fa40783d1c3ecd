// Sign-in key redemption and the quiet settings against the stand-in's
// HTTPS routes, called in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "daemon_process.h"
#include "https_relay.h"
#include "standin_process.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_platform/quiet.h"
#include "tosk_platform/signin.h"

namespace tosk_test {
namespace {

using Json = nlohmann::json;
namespace signin = tosk_platform::signin;
namespace quiet = tosk_platform::quiet;

// A key made of the `tosk_` prefix and 64 characters; the log scan at the end of the redeem test
// searches for this exact string.
const std::string sign_in_key = "tosk_" + std::string(32, 'a') + std::string(32, '7');
// The message expected when the redeem route answers 404, or answers 500 with an `error` that is
// not a string.
const std::string older_signin =
    "this relay does not support sign-in keys yet — it is running an older release than this client";
const std::string older_quiet =
    "this relay does not support quiet mode yet — it is running an older release than this client";


// device_label joins the prefix and the hostname file's trimmed content with " on ", so "
// testhost\n" gives "cli on testhost". A file that trims to nothing, or a missing file, gives the
// bare prefix.
TEST(SignIn, DeviceLabelFromTheHostnameFile) {
  tosk_config::testing::TempHome home;
  const auto file = home.root() / "hostname";
  std::ofstream(file) << " testhost\n";
  EXPECT_EQ(signin::device_label("cli", file), "cli on testhost");
  // Rewrites the same file with whitespace only, which must fall back to the bare prefix.
  std::ofstream(file) << " \n";
  EXPECT_EQ(signin::device_label("cli", file), "cli");
  EXPECT_EQ(signin::device_label("cli", home.root() / "missing"), "cli");
}

TEST(SignIn, RedeemSendsTheKeyAndReadsTheReply) {
  HttpsRelay r;
  tosk_config::testing::LogCapture logs;
  tosk_config::testing::TempHome home;
  std::ofstream(home.root() / "hostname") << " testhost\n";
  const std::string device = signin::device_label("cli", home.root() / "hostname");

  ASSERT_TRUE(r.relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"alice","token":"tok-secret-1"})"));
  auto ok = signin::redeem(sign_in_key, device, r.env());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (signin::Redeemed{"alice", "identity", "tok-secret-1"}));
  auto req = r.request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["method"], "POST");
  EXPECT_EQ((*req)["path"], "/auth/signin/redeem");
  // An exact string compare, so the body must hold the hostname-derived label under `device` and
  // the key under `key`, in this order.
  EXPECT_EQ((*req)["body"], R"({"device":"cli on testhost","key":")" + sign_in_key + R"("})");
  EXPECT_EQ(header(*req, "content-type"), "application/json");

  struct Case {
    std::string answer;
    std::optional<signin::Redeemed> want;
    std::string error;
  };
  // Extra fields are ignored, and a non-string class falls back to "identity". A non-string nick
  // and a body that is not JSON both read as "no nick", and a nick shaped like a path is refused.
  // A 4xx passes on its `error` text, while 404 or a 5xx without a string error reads as an older
  // relay.
  const Case cases[] = {
      {R"(200 {"nick":"bob","class":"agent","token":"tok-secret-2","extra":1})", signin::Redeemed{"bob", "agent", "tok-secret-2"}, ""},
      {R"(200 {"nick":"bob","class":7,"token":"tok-secret-2"})", signin::Redeemed{"bob", "identity", "tok-secret-2"}, ""},
      {R"(200 {"nick":5,"token":"tok-secret-3"})", std::nullopt, "redeem reply carried no nick"},
      {"200 not json at all", std::nullopt, "redeem reply carried no nick"},
      {R"(200 {"nick":"bob"})", std::nullopt, "redeem reply carried no token"},
      {R"(200 {"nick":"../../etc","token":"tok-secret-4"})", std::nullopt, "redeem reply carried an invalid nick"},
      {R"(400 {"error":"key expired"})", std::nullopt, "key expired"},
      {"404", std::nullopt, older_signin},
      {R"(500 {"error":5})", std::nullopt, older_signin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(r.relay.control("answer POST /auth/signin/redeem " + c.answer));
    // These calls pass a plain "cli" as the device; only the handling of the reply is under test
    // here.
    auto got = signin::redeem(sign_in_key, "cli", r.env());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // No captured log line may echo the sign-in key or any token, and the "tok-secret" prefix covers
  // every token in the answers.
  for (const auto& line : logs.taken()) {
    EXPECT_EQ(line.find(sign_in_key), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
  }
}

TEST(SignIn, PlainHttpNeedsTheOverrideAndNoRedirectIsFollowed) {
  World w;
  StandIn plain;
  tosk_config::Env::Vars vars{{"HOME", w.root().string()}, {"TOSK_HOME", w.home().string()},
                              {"TOSK_SERVER", plain.ws_url()}};
  // StandIn serves plain HTTP, so without the override the call fails with `insecure_transport`,
  // and its message must not contain the key.
  auto refused = signin::redeem(sign_in_key, "cli", tosk_config::Env(vars));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "insecure_transport");
  EXPECT_EQ(refused.error().message().find(sign_in_key), std::string::npos);
  // A round trip on the control line: anything sent before it was seen.
  ASSERT_TRUE(plain.control("answer POST /auth/signin/redeem 404"));
  // No `http` event may have been recorded, which shows the refusal came before any request.
  for (const auto& e : plain.events()) EXPECT_NE(e.value("ev", ""), "http");

  // Each call builds a fresh Env from vars, so only the calls after this line see the override.
  vars["TOSK_INSECURE_TRANSPORT"] = "1";
  ASSERT_TRUE(plain.control(R"(answer POST /auth/signin/redeem 307 {"error":"moved"})"));
  auto moved = signin::redeem(sign_in_key, "cli", tosk_config::Env(vars));
  ASSERT_FALSE(moved);
  // A 307 is reported through its `error` text rather than followed.
  EXPECT_EQ(moved.error().message(), "moved");
  // The redirect pointed back at the route: following it would post the key twice.
  ASSERT_TRUE(plain.control("answer POST /auth/signin/redeem 404"));
  // Each `http` event adds 1 through bool-to-size_t conversion. Exactly one means the key was
  // posted once.
  std::size_t posts = 0;
  for (const auto& e : plain.events()) posts += e.value("ev", "") == "http";
  EXPECT_EQ(posts, 1u);
}

// validate returns its error as a plain string, compared directly, unlike the HTTP calls whose
// errors carry message() and code().
TEST(Quiet, Validate) {
  struct Case {
    std::string axis, value;
    std::optional<std::string> error;
  };
  // Axis names are case-sensitive, and so are values ("Open" fails). Each axis takes its own set
  // of values: contacts takes only open|off, while presence accepts hidden.
  const Case cases[] = {
      {"dm", "off", std::nullopt},
      {"presence", "hidden", std::nullopt},
      {"DM", "off", "unknown axis `DM` — expected one of: dm, invites, contacts, presence"},
      {"contacts", "hidden", "`contacts` takes open|off, not `hidden`"},
      {"dm", "Open", "`dm` takes open|contacts|off, not `Open`"},
  };
  for (const auto& c : cases) {
    auto got = quiet::validate(c.axis, c.value);
    if (!c.error) {
      EXPECT_TRUE(got) << c.axis << " " << c.value;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

// The relay sends "zed" before "amy", but get returns the entries sorted by nick. Axes a nick does
// not set come back as "open", or "public" for presence.
TEST(Quiet, GetReadsTheMapSortedWithDefaults) {
  HttpsRelay r;
  ASSERT_TRUE(r.relay.control(
      R"(answer GET /auth/nick/quiet 200 {"quiet":{"zed":{"dm":"off"},"amy":{"dm":"contacts","invites":"off","contacts":"off","presence":"hidden"}}})"));
  auto got = quiet::get(r.origin(), "t", r.env());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (tosk_protocol::NickQuiet{"amy", "contacts", "off", "off", "hidden"}));
  EXPECT_EQ((*got)[1], (tosk_protocol::NickQuiet{"zed", "off", "open", "open", "public"}));
  auto req = r.request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["method"], "GET");
  EXPECT_EQ((*req)["path"], "/auth/nick/quiet");
  EXPECT_EQ(header(*req, "authorization"), "Bearer t");

  struct Case {
    std::string answer;
    std::string error;  // empty: an empty list
  };
  // An empty `quiet` object is success with an empty list, but a missing map or an array is an
  // error. Relay errors gain the HTTP status in parentheses, except 404, which reads as an older
  // relay.
  const Case cases[] = {
      {R"(200 {"quiet":{}})", ""},
      {R"(200 {"other":1})", "quiet reply carried no `quiet` map"},
      {R"(200 {"quiet":[]})", "quiet reply carried no `quiet` map"},
      {R"(401 {"error":"bad token"})", "bad token (HTTP 401)"},
      {"404", older_quiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(r.relay.control("answer GET /auth/nick/quiet " + c.answer));
    auto res = quiet::get(r.origin(), "t", r.env());
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_TRUE(res->empty());
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
}

TEST(Quiet, SetSendsOneAxisAndRefusesBadValuesLocally) {
  HttpsRelay r;
  ASSERT_TRUE(r.relay.control(R"(answer POST /auth/nick/quiet 200 {"ok":true})"));
  ASSERT_TRUE(quiet::set(r.origin(), "t", "alice", "dm", "off", r.env()));
  ASSERT_TRUE(quiet::set(r.origin(), "t", "alice", "presence", "hidden", r.env()));
  auto first = r.request(0);
  auto second = r.request(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["method"], "POST");
  // Each call sends the nick and just the one axis. Keys appear alphabetically, so "dm" precedes
  // "nick" and "nick" precedes "presence".
  EXPECT_EQ((*first)["body"], R"({"dm":"off","nick":"alice"})");
  EXPECT_EQ((*second)["body"], R"({"nick":"alice","presence":"hidden"})");
  EXPECT_EQ(header(*first, "authorization"), "Bearer t");
  EXPECT_EQ(header(*first, "content-type"), "application/json");

  // The value is validated before any request, with the same message validate gives.
  auto bad = quiet::set(r.origin(), "t", "alice", "contacts", "hidden", r.env());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "`contacts` takes open|off, not `hidden`");
  ASSERT_TRUE(r.relay.control(R"(answer POST /auth/nick/quiet 403 {"error":"not your nick"})"));
  auto refused = quiet::set(r.origin(), "t", "alice", "dm", "open", r.env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not your nick (HTTP 403)");
  // The count is three (two posts and the 403), so the locally refused value never reached the
  // relay.
  EXPECT_EQ(r.requests(), 3u);
}

}  // namespace
}  // namespace tosk_test
