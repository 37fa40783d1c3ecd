/*
 * Checks config storage: the MessagePack form Config writes, the rules from_msgpack reads by, the
 * compact binary and text forms, and how save and load_or_default behave in a temporary home
 * folder. The mp helpers build MessagePack by hand, so inputs the writer never emits can be fed to
 * the reader. File tests point an Env at a TempHome and check file modes. They use LogCapture to
 * assert that a bad file gives exactly one warning and that every other load stays silent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tosk_config/config.h"
#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_protocol/hex.h"

namespace tosk_config {
namespace {

using testing::LogCapture;
using testing::mode_of;
using testing::TempHome;

// Hand-made MessagePack for files this program would never write.
namespace mp {
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Fixmap and fixarray only: n must stay below 16, or the count bits spill into the marker nibble.
Bytes map(std::uint8_t n) { return {static_cast<std::uint8_t>(0x80 | n)}; }
Bytes arr(std::uint8_t n) { return {static_cast<std::uint8_t>(0x90 | n)}; }
// Fixstr only, so s must be shorter than 32 bytes.
Bytes str(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes bin(std::string_view s) {
  // bin 8 with a one-byte length, so s must be shorter than 256 bytes.
  Bytes out{0xc4, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes t() { return {0xc3}; }
Bytes f() { return {0xc2}; }
Bytes nil() { return {0xc0}; }
// Positive fixint, which is valid only for v up to 0x7f.
Bytes uint(std::uint8_t v) { return {v}; }
}  // namespace mp

// A read that does not mention remember_login gives false, unlike a default-constructed Config
// where it is true, so the reading cases start from this baseline.
Config absent_defaults() {
  Config c;
  c.remember_login = false;
  return c;
}

// Pins the built-in values, among them two STUN servers on different ports and the two settings
// that default to true, remember_login and dm_relay.
TEST(ConfigFile, DefaultsAreTheBuiltInValues) {
  const Config c;
  EXPECT_EQ(c.nick, std::nullopt);
  EXPECT_EQ(c.server, default_server());
  EXPECT_TRUE(c.server.starts_with("wss://"));
  EXPECT_TRUE(c.server.ends_with("/ws"));
  ASSERT_EQ(c.stun_servers.size(), 2u);
  EXPECT_TRUE(c.stun_servers[0].ends_with(":3478"));
  EXPECT_TRUE(c.stun_servers[1].ends_with(":19302"));
  EXPECT_FALSE(c.setup_complete);
  EXPECT_FALSE(c.p2p_ipv6_only);
  EXPECT_TRUE(c.remember_login);
  EXPECT_TRUE(c.disabled_hosts.empty());
  EXPECT_FALSE(c.notifications);
  EXPECT_TRUE(c.dm_relay);
  EXPECT_FALSE(c.agent_events);
}

// The writer must emit a map of exactly ten entries keyed by name in field order; comparing hex
// strings makes any byte mismatch readable in the failure output.
TEST(ConfigFile, WritesTenNamedEntriesInDeclarationOrder) {
  Config c;
  c.nick = "alice";
  c.server = "wss://r/ws";
  c.stun_servers = {"s:1"};
  c.disabled_hosts = {};
  c.agent_events = true;
  auto bytes = c.to_msgpack();
  ASSERT_TRUE(bytes);
  const Bytes want = mp::cat({mp::map(10), mp::str("nick"), mp::str("alice"), mp::str("server"),
                              mp::str("wss://r/ws"), mp::str("setup_complete"), mp::f(),
                              mp::str("stun_servers"), mp::arr(1), mp::str("s:1"),
                              mp::str("p2p_ipv6_only"), mp::f(), mp::str("remember_login"), mp::t(),
                              mp::str("disabled_hosts"), mp::arr(0), mp::str("notifications"), mp::f(),
                              mp::str("dm_relay"), mp::t(), mp::str("agent_events"), mp::t()});
  EXPECT_EQ(tosk_protocol::hex::encode(*bytes), tosk_protocol::hex::encode(want));
}

// Each length sits at an edge of a MessagePack string form: 31 is the last fixstr, 32 and 255 use
// str8, 256 uses str16 and 65536 uses str32. The search finds the key, the value's header and its
// first characters together, and every value must read back equal.
TEST(ConfigFile, LengthsUseTheShortestForm) {
  struct Case {
    std::size_t len;
    std::string_view header;  // hex of the server value's header
  };
  for (const auto& c : {Case{31, "bf"}, Case{32, "d920"}, Case{255, "d9ff"}, Case{256, "da0100"},
                        Case{65536, "db00010000"}}) {
    Config cfg;
    cfg.server = std::string(c.len, 'x');
    auto bytes = cfg.to_msgpack();
    ASSERT_TRUE(bytes);
    const auto text = tosk_protocol::hex::encode(*bytes);
    EXPECT_NE(text.find("a6736572766572" + std::string(c.header) + "7878"), std::string::npos) << c.len;
    EXPECT_EQ(Config::from_msgpack(*bytes)->server, cfg.server);
  }
  // Sixteen items is one past what fixarray can hold, so the list must switch to the array16 form.
  Config many;
  many.disabled_hosts.assign(16, "h");
  auto bytes = many.to_msgpack();
  ASSERT_TRUE(bytes);
  EXPECT_NE(tosk_protocol::hex::encode(*bytes).find("dc0010a168"), std::string::npos);
  EXPECT_EQ(Config::from_msgpack(*bytes), many);
}

TEST(ConfigFile, RoundTripsEveryField) {
  Config c;
  c.nick = "bob";
  c.server = "wss://elsewhere:8443/ws";
  c.setup_complete = true;
  c.stun_servers = {"a:1", "b:2", "c:3"};
  c.p2p_ipv6_only = true;
  c.remember_login = false;
  c.disabled_hosts = {"cursor", "codex"};
  c.notifications = true;
  c.dm_relay = false;
  c.agent_events = true;
  auto bytes = c.to_msgpack();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Config::from_msgpack(*bytes), c);
  // A default Config must also come back unchanged from its own encoding.
  EXPECT_EQ(Config::from_msgpack(*Config{}.to_msgpack()), Config{});
}

// Each case pairs raw bytes with either the Config expected or a failure; a failure case that
// names an error text must match it exactly.
TEST(ConfigFile, ReadingRules) {
  auto with = [](auto&& edit) {
    Config c = absent_defaults();
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Config> want;  // none: an error
    std::string error = {};
  };
  const Case cases[] = {
      {"empty map takes the absent values", mp::map(0), absent_defaults()},
      {"missing dm_relay is true, missing remember_login false",
       mp::cat({mp::map(1), mp::str("notifications"), mp::t()}),
       with([](Config& c) { c.notifications = true; })},
      {"nick and an unknown key", mp::cat({mp::map(2), mp::str("nick"), mp::str("al"), mp::str("colour"), mp::str("red")}),
       with([](Config& c) { c.nick = "al"; })},
      {"unknown key with a nested value is skipped whole",
       mp::cat({mp::map(2), mp::str("x"), mp::map(1), mp::str("k"), mp::arr(2), mp::nil(), mp::bin("zz"),
                mp::str("dm_relay"), mp::f()}),
       with([](Config& c) { c.dm_relay = false; })},
      {"keys in any order", mp::cat({mp::map(2), mp::str("agent_events"), mp::t(), mp::str("nick"), mp::nil()}),
       with([](Config& c) { c.agent_events = true; })},
      {"field numbers as keys", mp::cat({mp::map(2), mp::uint(0), mp::str("n"), mp::uint(9), mp::t()}),
       with([](Config& c) {
         // Field numbers follow declaration order from 0, so 0 is nick and 9 is agent_events; the
         // next cases show 10 and above being skipped.
         c.nick = "n";
         c.agent_events = true;
       })},
      {"uint 8 key", mp::cat({mp::map(1), Bytes{0xcc, 0x02}, mp::t()}), with([](Config& c) { c.setup_complete = true; })},
      {"number 10 and above is skipped", mp::cat({mp::map(1), mp::uint(10), mp::t()}), absent_defaults()},
      {"binary key names a field", mp::cat({mp::map(1), mp::bin("server"), mp::str("x")}),
       with([](Config& c) { c.server = "x"; })},
      {"array gives fields by position", mp::cat({mp::arr(3), mp::str("n"), mp::str("s"), mp::t()}),
       with([](Config& c) {
         // Items fill fields from the first onward, and an array shorter than ten leaves the
         // remaining fields at their absent values.
         c.nick = "n";
         c.server = "s";
         c.setup_complete = true;
       })},
      {"array of ten", mp::cat({mp::arr(10), mp::nil(), mp::str("s"), mp::f(), mp::arr(0), mp::f(), mp::t(), mp::arr(1),
                                mp::str("h"), mp::f(), mp::f(), mp::f()}),
       with([](Config& c) {
         // In the ten items above, the nil first item leaves nick empty and the sixth item, true,
         // is remember_login.
         c.server = "s";
         c.stun_servers = {};
         c.remember_login = true;
         c.disabled_hosts = {"h"};
         c.dm_relay = false;
       })},
      {"trailing bytes are ignored", mp::cat({mp::map(0), Bytes{0xff, 0xc1}}), absent_defaults()},
      {"duplicate field", mp::cat({mp::map(2), mp::str("server"), mp::str("a"), mp::str("server"), mp::str("b")}),
       std::nullopt, "duplicate field `server`"},
      {"duplicate by name and number", mp::cat({mp::map(2), mp::str("nick"), mp::nil(), mp::uint(0), mp::nil()}),
       std::nullopt, "duplicate field `nick`"},
      {"eleven items", mp::cat({mp::arr(11), mp::nil(), mp::str("s"), mp::f(), mp::arr(0), mp::f(), mp::f(), mp::arr(0),
                                mp::f(), mp::f(), mp::f(), mp::f()}),
       std::nullopt, "invalid length 11, expected at most 10 elements"},
      {"empty array lacks the nick", mp::arr(0), std::nullopt},
      {"empty input", {}, std::nullopt, "unexpected end of MessagePack data"},
      {"neither map nor array", mp::str("x"), std::nullopt, "invalid type: string, expected a map or an array"},
      {"nil key", mp::cat({mp::map(1), mp::nil(), mp::t()}), std::nullopt},
      {"negative key", mp::cat({mp::map(1), Bytes{0xff}, mp::t()}), std::nullopt},
      {"boolean as integer", mp::cat({mp::map(1), mp::str("dm_relay"), mp::uint(1)}), std::nullopt,
       "invalid type: unsigned integer, expected a boolean for `dm_relay`"},
      {"server nil", mp::cat({mp::map(1), mp::str("server"), mp::nil()}), std::nullopt},
      {"list of non-strings", mp::cat({mp::map(1), mp::str("stun_servers"), mp::arr(1), mp::t()}), std::nullopt},
      {"invalid UTF-8", mp::cat({mp::map(1), mp::str("nick"), Bytes{0xa1, 0xff}}), std::nullopt},
      {"truncated", mp::cat({mp::map(2), mp::str("nick"), mp::nil()}), std::nullopt},
      {"hostile count", Bytes{0xdf, 0xff, 0xff, 0xff, 0xff, 0x01, 0xdd, 0xff, 0xff, 0xff, 0xff}, std::nullopt},
      {"reserved marker", Bytes{0xc1}, std::nullopt},
  };
  // Cases without an error text only have to fail.
  for (const auto& c : cases) {
    auto got = Config::from_msgpack(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error) << c.name;
      }
    }
  }
}

// The saved file must be owner-only (0600) inside an owner-only folder (0700).
TEST(ConfigFile, SaveAndLoadInTheHomeFolder) {
  TempHome home;
  const Env env = home.env();
  Config c;
  c.nick = "carol";
  c.setup_complete = true;
  ASSERT_TRUE(c.save(env));
  EXPECT_EQ(mode_of(storage::config_path(env)), 0600u);
  EXPECT_EQ(mode_of(storage::tosk_dir(env)), 0700u);
  EXPECT_EQ(Config::load_or_default(env), c);

  // Without remember_login the nick is not kept on disk, but stays in memory.
  c.remember_login = false;
  ASSERT_TRUE(c.save(env));
  EXPECT_EQ(c.nick, "carol");
  const auto loaded = Config::load_or_default(env);
  // The reload shows the nick left out while the other settings, remember_login among them, were
  // written.
  EXPECT_EQ(loaded.nick, std::nullopt);
  EXPECT_FALSE(loaded.remember_login);
  EXPECT_TRUE(loaded.setup_complete);
}

// Settings the next start could not read back are never written: the file
// keeps what it held.
TEST(ConfigFile, SettingsTooLargeToReadBackAreNotSaved) {
  TempHome home;
  const Env env = home.env();
  Config kept;
  kept.server = "wss://kept.example/ws";
  ASSERT_TRUE(kept.save(env));

  Config grown = kept;
  // Two entries of half the limit each, plus the framing around them, push the encoding past
  // config_file_limit.
  grown.disabled_hosts.assign(2, std::string(config_file_limit / 2, 'h'));
  const auto saved = grown.save(env);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "too_large");
  LogCapture log;
  // The earlier file must still load exactly as saved, and the failed save must leave nothing for
  // the load to warn about.
  EXPECT_EQ(Config::load_or_default(env), kept);
  EXPECT_TRUE(log.taken().empty());
}

// A missing file is the normal first start, so it must give the defaults with no log line.
TEST(ConfigFile, MissingFileGivesDefaultsSilently) {
  TempHome home;
  LogCapture log;
  EXPECT_EQ(Config::load_or_default(home.env()), Config{});
  EXPECT_TRUE(log.taken().empty());
}

TEST(ConfigFile, CorruptFileGivesDefaultsWithAWarningAndStaysUntilSaved) {
  // Each content fails to parse; loading warns once and leaves the bytes untouched, so what the
  // user had stays on disk until the next save.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"duplicate", mp::cat({mp::map(2), mp::str("server"), mp::str("a"), mp::str("server"), mp::str("b")})},
      {"eleven", mp::cat({mp::arr(11), mp::nil(), mp::str("s"), mp::f(), mp::arr(0), mp::f(), mp::f(), mp::arr(0),
                          mp::f(), mp::f(), mp::f(), mp::f()})},
  };
  for (const auto& [name, bytes] : cases) {
    TempHome home;
    const Env env = home.env();
    ASSERT_TRUE(storage::write_file(storage::config_path(env), bytes, env));
    LogCapture log;
    EXPECT_EQ(Config::load_or_default(env), Config{}) << name;
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find("[WARN] corrupt config.dat; using defaults, path=" +
                            storage::config_path(env).string() + ", error="),
              std::string::npos)
        << lines[0];
    // The file is read back raw to prove that loading defaults did not overwrite it.
    EXPECT_EQ(storage::read_file(storage::config_path(env)), bytes) << name;
  }
}

TEST(ConfigFile, FileThatCannotBeReadGivesDefaultsWithAWarningNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  // Each entry makes something at config_path that cannot be read as a regular file of allowed
  // size, and its expected text must appear in the warning.
  const Case cases[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"sparse 64 GiB",
       [](const auto& p) {
         std::ofstream(p) << "";
         // 64 << 30 is 64 GiB, spelled 68719476736 in the expected message; resize_file makes the
         // size without writing the data.
         std::filesystem::resize_file(p, std::uint64_t{64} << 30);
       },
       "file of 68719476736 bytes, above the limit of 1048576"},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "not a regular file (a folder)"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const Env env = home.env();
    // The folder must exist before the unusual entry is made at config_path.
    ASSERT_TRUE(storage::create_home(env));
    const auto path = storage::config_path(env);
    c.make(path);
    LogCapture log;
    EXPECT_EQ(Config::load_or_default(env), Config{}) << c.name;
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("[WARN] cannot read config.dat; using defaults, path=" + path.string()),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
  }
}

// A config.dat that is a symlink must be read through the link, and saving must keep the link
// while the next load sees the new nick.
TEST(ConfigFile, LinkedFileIsReadAndSavedThroughTheLink) {
  TempHome home;
  const Env env = home.env();
  ASSERT_TRUE(storage::create_home(env));
  const auto real = home.root() / "dotfiles-config.dat";
  Config c;
  c.nick = "carol";
  c.setup_complete = true;
  ASSERT_TRUE(storage::write_file(real, *c.to_msgpack(), env));
  std::filesystem::create_symlink(real, storage::config_path(env));
  LogCapture log;
  EXPECT_EQ(Config::load_or_default(env), c);
  c.nick = "dave";
  ASSERT_TRUE(c.save(env));
  EXPECT_TRUE(std::filesystem::is_symlink(storage::config_path(env)));
  EXPECT_EQ(Config::load_or_default(env), c);
  // Following the link on either read or write must not be treated as a problem worth a warning.
  EXPECT_TRUE(log.taken().empty());
}

// Pins the exact compact encoding and checks it decodes back, so any change to field order or
// encoding shows here.
TEST(ConfigFile, CompactBinaryForm) {
  Config c;
  c.nick = "al";
  c.server = "s";
  c.stun_servers = {"x"};
  c.disabled_hosts = {};
  const auto bytes = tosk_protocol::encode(c);
  EXPECT_EQ(tosk_protocol::hex::encode(bytes), "0102616c017300010178000100000100");
  EXPECT_EQ(tosk_protocol::decode<Config>(bytes), c);
}

// The text form lists every field on its own line, optional values as Some(..) or None, the quote
// inside the nick escaped, and empty lists as [].
TEST(ConfigFile, TextFormShowsEveryField) {
  Config c;
  c.nick = "al\"ice";
  c.server = "wss://r/ws";
  c.stun_servers = {"a:1"};
  EXPECT_EQ(c.to_text(),
            "Config {\n"
            "    nick: Some(\"al\\\"ice\"),\n"
            "    server: \"wss://r/ws\",\n"
            "    setup_complete: false,\n"
            "    stun_servers: [\n"
            "        \"a:1\",\n"
            "    ],\n"
            "    p2p_ipv6_only: false,\n"
            "    remember_login: true,\n"
            "    disabled_hosts: [],\n"
            "    notifications: false,\n"
            "    dm_relay: true,\n"
            "    agent_events: false,\n"
            "}");
  c.nick.reset();
  // A reset nick must print as None in the same position.
  EXPECT_NE(c.to_text().find("    nick: None,\n"), std::string::npos);
}

}  // namespace
}  // namespace tosk_config
