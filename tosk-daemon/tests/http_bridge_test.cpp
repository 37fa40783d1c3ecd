/*
 * Tests the HTTP bridge's route() against a daemon state built in a temporary home, checking each
 * reply's status, content type and JSON envelope. The CockpitBridge fixture builds a WebState,
 * optionally after writing a policy.json into the home. call() runs route() to completion on the
 * test runtime and hands back the Reply. api() builds a request that carries the loopback Host and
 * the bridge token, so a test can strip or replace one header to find which check refuses it. The
 * tests cover the status command by both routes, refused bodies, policy refusals, the order of
 * routing checks and sign-in bodies.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "state_fixture.h"
#include "tosk_daemon/http/handlers.h"
#include "tosk_daemon/http/serve.h"

namespace tosk_daemon::http {
namespace {

// The token the WebState is built with and that api() sends on every request; RoutingOrder drops
// it to reach the 401 path.
constexpr std::string_view bridge_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class CockpitBridge : public state::testing::StateFixture {
 protected:
  // The policy file must be on disk before make_state() runs, because the state reads the home as
  // it is built; writing it afterwards would leave the default policy in force.
  std::shared_ptr<const WebState> web(std::optional<std::string> policy = std::nullopt) {
    if (policy) {
      std::filesystem::create_directories(home.tosk_home());
      std::ofstream(home.tosk_home() / "policy.json") << *policy;
    }
    make_state();
    // The 7737 matches the port in the Host header api() sends and in the Origin that RoutingOrder
    // accepts, so requests built by api() pass the host and origin checks.
    return std::make_shared<const WebState>(WebState{std::string(bridge_token), std::nullopt, st, 7737});
  }

  Reply call(std::shared_ptr<const WebState> ws, Request req) {
    Reply out;
    // out is captured by reference and written inside the coroutine; call() reads it only after
    // run() returns, so it holds route()'s reply.
    run([&](auto) -> rt::Task<void> { out = co_await route(ws, std::move(req)); });
    return out;
  }

  // The fields go in order: method, target, Host, no Origin, token, body. The Host is the loopback
  // address on the port the WebState was given.
  static Request api(std::string method, std::string target, std::string body = {}) {
    return Request{std::move(method), std::move(target), "127.0.0.1:7737", std::nullopt, std::string(bridge_token),
                   std::move(body)};
  }
};

// Every object in a document lists its members in ascending order.
bool sorted_everywhere(const nlohmann::ordered_json& v) {
  // Uses ordered_json so keys are seen in the order the reply wrote them, not re-sorted on parse.
  // The comparison is strict: {"b":1,"a":2} fails at "a", and a repeated key also fails. Arrays
  // are only searched for nested objects; their elements may come in any order.
  if (v.is_object()) {
    std::string prev;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !(prev < it.key())) return false;
      prev = it.key();
      first = false;
      if (!sorted_everywhere(it.value())) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!sorted_everywhere(e)) return false;
    }
  }
  return true;
}

TEST_F(CockpitBridge, StatusCommandAnswersSortedEnvelope) {
  auto ws = web();
  // The POST command body and the GET route must give the same envelope, so both are checked in
  // one loop.
  for (auto req : {api("POST", "/api/cmd", R"("status")"), api("GET", "/api/status")}) {
    auto r = call(ws, req);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    auto v = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(v["ok"], true);
    ASSERT_TRUE(v["result"].is_object());
    // The result object holds exactly one member, keyed "status".
    EXPECT_EQ(v["result"].size(), 1u);
    EXPECT_TRUE(v["result"].contains("status")) << r.body;
    EXPECT_TRUE(sorted_everywhere(v)) << r.body;
  }
}

TEST_F(CockpitBridge, RefusesBadBodiesAndConnectionCommands) {
  auto ws = web();
  struct Case {
    std::string body;
    std::string code;
    std::string msg_prefix;
  };
  // The four connection-oriented commands are refused with not_supported and pointed at
  // /api/events. Anything that is not exactly one command (an empty body, a number, an unknown
  // name, or trailing text after a valid one) is bad_cmd. Only the message prefix is compared
  // because the parser's detail follows it.
  const std::vector<Case> cases = {
      {R"({"hello":{"client":"x","agent_label":null,"version":"1"}})", "not_supported",
       "`hello` is connection-oriented; use /api/events for the stream"},
      {R"("subscribe")", "not_supported", "`subscribe` is connection-oriented; use /api/events for the stream"},
      {R"({"attach":{"take":true}})", "not_supported", "`attach` is connection-oriented; use /api/events for the stream"},
      {R"("detach")", "not_supported", "`detach` is connection-oriented; use /api/events for the stream"},
      {"", "bad_cmd", "body is not a command: "},
      {"5", "bad_cmd", "body is not a command: "},
      {R"("nope")", "bad_cmd", "body is not a command: "},
      {R"("status" x)", "bad_cmd", "body is not a command: "},
  };
  for (const auto& c : cases) {
    auto r = call(ws, api("POST", "/api/cmd", c.body));
    auto v = nlohmann::json::parse(r.body);
    // Malformed or unsupported bodies are HTTP 400, unlike a policy refusal, which keeps 200.
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["error"]["code"], c.code) << c.body;
    EXPECT_TRUE(v["error"]["msg"].get<std::string>().starts_with(c.msg_prefix)) << v.dump();
  }
}

TEST_F(CockpitBridge, AttachRecordsReachesTheHandlers) {
  auto r = call(web(), api("POST", "/api/cmd", R"("attach_records")"));
  EXPECT_EQ(r.status, 200u);
  auto v = nlohmann::json::parse(r.body);
  // Passes if there is no error or an error other than not_supported. It checks only that
  // attach_records is not refused as connection-oriented, not what the handler answers.
  EXPECT_FALSE(v.contains("error") && v["error"]["code"] == "not_supported") << r.body;
}

TEST_F(CockpitBridge, PolicyRefusalIsAnOkFalseEnvelope) {
  // A default rule denying every command with "*".
  auto ws = web(R"({"default": {"deny": ["*"]}})");
  auto r = call(ws, api("POST", "/api/cmd", R"("whoami")"));
  // The HTTP status stays 200; the refusal is carried only by ok false and the policy_denied code
  // in the body.
  EXPECT_EQ(r.status, 200u);
  auto v = nlohmann::json::parse(r.body);
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["error"]["code"], "policy_denied") << r.body;
}

// Each case pins which check wins when several could fail. A GET of an unknown path is 404 with or
// without a token. A method a route does not take is 405, even on an unknown path and before any
// token check. A missing token is 401. A foreign or absent Host is 403 and wins over a missing
// token. A foreign Origin is 403, while the daemon's own origin passes.
TEST_F(CockpitBridge, RoutingOrder) {
  auto ws = web();
  struct Case {
    Request req;
    unsigned status;
    std::string body_part;
  };
  auto no_token = [](Request r) {
    r.token.reset();
    return r;
  };
  auto host = [](Request r, std::optional<std::string> h) {
    r.host = std::move(h);
    return r;
  };
  auto origin = [](Request r, std::string o) {
    r.origin = std::move(o);
    return r;
  };
  const std::vector<Case> cases = {
      {api("GET", "/api/nope"), 404, "not found"},
      {no_token(api("GET", "/api/nope")), 404, "not found"},
      {no_token(api("GET", "/index.html")), 404, "not found"},
      {no_token(api("POST", "/api/nope")), 405, ""},
      {no_token(api("DELETE", "/")), 405, ""},
      {api("POST", "/api/status"), 405, ""},
      {api("GET", "/api/cmd"), 405, ""},
      {no_token(api("POST", "/api/status")), 401, "unauthorized"},
      {no_token(host(api("GET", "/api/status"), "evil.test")), 403, "forbidden host"},
      {host(api("GET", "/api/status"), std::nullopt), 403, "forbidden host"},
      {origin(api("GET", "/api/status"), "http://evil.test"), 403, "forbidden origin"},
      {origin(api("GET", "/api/version"), "http://127.0.0.1:7737"), 200, "\"version\":\"0.42.28\""},
      {api("GET", "/api/version?x=1"), 200, "\"staged\":null"},
      {api("GET", "/api/events"), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(ws, c.req);
    EXPECT_EQ(r.status, c.status) << c.req.method << " " << c.req.target;
    // An empty body_part always matches, since find("") returns 0, so those cases check only the
    // status.
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  }
  // The events route is also flagged as an event stream, which its 200 alone does not show.
  EXPECT_TRUE(call(ws, api("GET", "/api/events")).event_stream);
}

TEST_F(CockpitBridge, SignInBodyMustHoldAKey) {
  auto ws = web();
  // Covers an object without key, a non-string key, a blank key, non-JSON, an array and an empty
  // body. All get the same exact body, which also shows the envelope's keys in ascending order.
  for (std::string body : {"{}", R"({"key":5})", R"({"key":"  "})", "x", R"(["key"])", ""}) {
    auto r = call(ws, api("POST", "/api/login/redeem", body));
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, R"({"error":{"code":"bad_body","msg":"body must be {key}"},"ok":false})");
  }
}

}  // namespace
}  // namespace tosk_daemon::http
