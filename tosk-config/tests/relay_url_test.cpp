/*
 * Tests the rules for the relay address: which URL schemes pass the transport check, and when
 * TOSK_INSECURE_TRANSPORT=1 lets a plaintext one through with a warning. It covers how Config
 * picks its server among TOSK_SERVER, the saved setting and the default, and how the dialled URL
 * is normalised or refused. It also covers how set_server bounds what it stores and how a
 * ConfigPatch replaces fields. A LogCapture made per case counts the warnings that case produced.
 */
#include <gtest/gtest.h>

#include "tosk_config/config.h"
#include "tosk_config/url.h"
#include "tosk_config/testing/temp_home.h"

namespace tosk_config {
namespace {

using testing::LogCapture;

// Every transport refusal is "refusing to use", then the quoted URL, then this tail.
const std::string refusal_tail =
    ": the relay token rides this connection, so it must be wss:// or https://. Set "
    "TOSK_INSECURE_TRANSPORT=1 to override (test harnesses only — it puts your credentials in the clear)";

TEST(TransportSecurity, SchemesAndTheOverride) {
  struct Case {
    std::string url;
    std::optional<std::string> insecure;  // TOSK_INSECURE_TRANSPORT
    bool passes;
  };
  // wss, https and memory pass in any letter case, as does text with no scheme such as "h:8443";
  // an empty scheme is refused. The override counts only for the exact value "1", so "true",
  // "yes", padded or empty values still refuse.
  const Case cases[] = {
      {"wss://h", {}, true},
      {"WSS://H", {}, true},
      {"https://h", {}, true},
      {"memory://x", {}, true},
      {"h:8443", {}, true},  // no scheme to judge
      {"ws://h", {}, false},
      {"http://h", {}, false},
      {"HTTP://h", {}, false},
      {"ftp://h", {}, false},
      {"://h", {}, false},
      {"ws://h", "1", true},
      {"ftp://h", "1", true},
      {"ws://h", "true", false},
      {"ws://h", "yes", false},
      {"ws://h", " 1", false},
      {"ws://h", "1 ", false},
      {"ws://h", "", false},
  };
  for (const auto& c : cases) {
    Env::Vars vars;
    if (c.insecure) vars["TOSK_INSECURE_TRANSPORT"] = *c.insecure;
    LogCapture log;
    auto r = check_transport_security(c.url, Env(vars));
    EXPECT_EQ(r.has_value(), c.passes) << c.url << " / " << c.insecure.value_or("-");
    if (!r) {
      EXPECT_EQ(r.error().code(), "insecure_transport");
      EXPECT_EQ(r.error().message(), "refusing to use \"" + c.url + "\"" + refusal_tail);
    }
    // The override warns at every check it lets through.
    const bool overridden = c.passes && c.insecure == "1";
    EXPECT_EQ(log.count("PLAINTEXT RELAY TRANSPORT: the relay token and every message ride this connection "
                        "unencrypted, readable by anything on the path. TOSK_INSECURE_TRANSPORT=1 is set, so "
                        "this is allowed, url=" + c.url),
              overridden ? 1u : 0u)
        << c.url;
  }
}

TEST(TransportSecurity, RefusalQuotesHostileText) {
  auto r = check_transport_security("ws://a\"b\\c\n", Env::fixed({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to use \"ws://a\\\"b\\\\c\\n\"" + refusal_tail);
}

TEST(RelayUrl, ServerUrlPrecedence) {
  Config c;
  // An empty Config falls back to default_server(), and a set server wins over that. A non-empty
  // TOSK_SERVER wins over both and is returned unchanged, spaces included. An empty TOSK_SERVER or
  // one that is not valid text is ignored. Clearing server brings back the default.
  EXPECT_EQ(c.server_url(Env::fixed({})), default_server());
  c.server = "wss://mine";
  EXPECT_EQ(c.server_url(Env::fixed({})), "wss://mine");
  EXPECT_EQ(c.server_url(Env::fixed({{"TOSK_SERVER", " wss://env "}})), " wss://env ");  // unchanged
  EXPECT_EQ(c.server_url(Env::fixed({{"TOSK_SERVER", ""}})), "wss://mine");
  EXPECT_EQ(c.server_url(Env::fixed({{"TOSK_SERVER", "wss://\xff"}})), "wss://mine");
  c.server = "";
  EXPECT_EQ(c.server_url(Env::fixed({})), default_server());
}

TEST(RelayUrl, DialledUrl) {
  struct Case {
    std::string server;
    std::string want;  // "!" + message for an error
    bool insecure = false;
  };
  const Case cases[] = {
      {"WSS://Host", "wss://host/ws"},
      {"host:8443", "wss://host:8443/ws"},
      {"host", "wss://host/ws"},
      {"wss://host/", "wss://host/ws"},
      {"wss://host/relay", "wss://host/relay"},
      {"wss://host/ws/", "wss://host/ws/"},
      {"wss://host:443", "wss://host/ws"},
      {"wss://host:0443/x", "wss://host/x"},
      {"https://Host.Example:8443?x=1", "https://host.example:8443/ws?x=1"},
      {"wss://[::1]:9000", "wss://[::1]:9000/ws"},
      {"wss://h/a b", "wss://h/a%20b"},
      {"  wss://h", "!refusing to use \"  wss://h\"" + refusal_tail},  // the scheme is taken as written
      {"memory://relay", "memory://relay/ws"},
      {"ws://h", "ws://h/ws", true},
      {"ws://h:80/", "ws://h/ws", true},
      {"ws://h", "!refusing to use \"ws://h\"" + refusal_tail},
      {"wss://", "!invalid server URL in config: \"wss://\": empty host"},
      {"wss://h:99999", "!invalid server URL in config: \"wss://h:99999\": invalid port number"},
      {"wss://h:x", "!invalid server URL in config: \"wss://h:x\": invalid port number"},
      {"wss://h^st", "!invalid server URL in config: \"wss://h^st\": invalid domain character"},
      {"wss://[zz]", "!invalid server URL in config: \"wss://[zz]\": invalid IPv6 address"},
      {"bad host", "!invalid server URL in config: \"wss://bad host\": invalid domain character"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.server = c.server;
    Env::Vars vars;
    if (c.insecure) vars["TOSK_INSECURE_TRANSPORT"] = "1";
    auto got = cfg.relay_ws_url(Env(vars));
    // A want that starts with "!" holds the expected error message after that mark; substr(1)
    // strips it.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.server << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.server;
    } else {
      ASSERT_TRUE(got) << c.server << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.server;
    }
  }
  // The environment's relay counts over the settings, and is checked too.
  Config cfg;
  EXPECT_EQ(cfg.relay_ws_url(Env::fixed({{"TOSK_SERVER", "Other:1"}})), "wss://other:1/ws");
  EXPECT_FALSE(cfg.relay_ws_url(Env::fixed({{"TOSK_SERVER", "http://x"}})));
  // With neither a setting nor TOSK_SERVER, the dialled URL equals default_server() itself, so
  // that value is already in dialled form.
  EXPECT_EQ(cfg.relay_ws_url(Env::fixed({})), default_server());
}

TEST(RelayUrl, SetServerChangesOnlyWhenAllowed) {
  Config c;
  const auto before = c.server;
  // A refused set_server leaves server as it was. Only the override lets the same plaintext URL be
  // stored.
  auto r = c.set_server("ws://plain", Env::fixed({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(c.server, before);
  ASSERT_TRUE(c.set_server("wss://ok", Env::fixed({})));
  EXPECT_EQ(c.server, "wss://ok");
  ASSERT_TRUE(c.set_server("ws://plain", Env::fixed({{"TOSK_INSECURE_TRANSPORT", "1"}})));
  EXPECT_EQ(c.server, "ws://plain");
}

// The URL is stored in config.dat: one no relay would have is refused
// before it could take the file past what the next start reads.
TEST(RelayUrl, SetServerTakesOnlyAURLOfBoundedLength) {
  // url_of builds a wss URL exactly size bytes long by padding the path with 'p', so size must be
  // at least the 20-byte head.
  const auto url_of = [](std::size_t size) {
    const std::string head = "wss://relay.example/";
    return head + std::string(size - head.size(), 'p');
  };
  // max_server_url bytes are accepted and one byte more is refused with invalid_url. The over-long
  // plaintext URL is also refused with invalid_url, not insecure_transport.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {url_of(max_server_url), "ok"},
      {url_of(max_server_url + 1), "invalid_url"},
      {url_of(config_file_limit), "invalid_url"},
      {"ws://" + std::string(max_server_url, 'p'), "invalid_url"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url.size());
    Config c;
    const auto ok = c.set_server(url, Env::fixed({}));
    EXPECT_EQ(ok ? "ok" : ok.error().code(), want);
    // Compared whole but not printed: a megabyte of URL says nothing more.
    EXPECT_TRUE(c.server == (want == "ok" ? url : default_server()));
  }
}

}  // namespace
}  // namespace tosk_config

#include "tosk_protocol/cmd_types.h"

namespace tosk_config {
namespace {

TEST(ConfigPatch, PresentMembersReplaceTheirFields) {
  Config base;
  base.nick = "al";
  base.remember_login = true;
  base.dm_relay = true;

  Config unchanged = base;
  // An empty ConfigPatch changes nothing. In a positional patch the members are server,
  // remember_login, dm_relay and agent_events: each present one overwrites its field, and each
  // absent one keeps the base value.
  unchanged.apply_patch(tosk_protocol::cmd::ConfigPatch{});
  EXPECT_EQ(unchanged, base);

  Config c = base;
  // A plaintext URL is stored as given; dialling it is what refuses it.
  c.apply_patch({"ws://plain", false, false, true});
  EXPECT_EQ(c.server, "ws://plain");
  EXPECT_FALSE(c.remember_login);
  EXPECT_FALSE(c.dm_relay);
  EXPECT_TRUE(c.agent_events);
  EXPECT_EQ(c.nick, "al");
  EXPECT_FALSE(c.relay_ws_url(Env::fixed({})));

  Config one = base;
  one.apply_patch({std::nullopt, std::nullopt, false, std::nullopt});
  Config want = base;
  want.dm_relay = false;
  EXPECT_EQ(one, want);
}

TEST(BuiltInRelay, SiteHostAndOriginFollowTheDefaultServer) {
  auto url = parse_url(default_server());
  ASSERT_TRUE(url);
  EXPECT_EQ(site_host(), url->host);
  EXPECT_EQ(site_host(), "relay.tosk.dev");
  EXPECT_EQ(site_origin(), "https://relay.tosk.dev");
}

}  // namespace
}  // namespace tosk_config
