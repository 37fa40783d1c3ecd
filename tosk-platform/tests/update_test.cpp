/*
 * Tests of the self-update path, piece by piece: relay URLs turned into an https base, version
 * comparison, release asset URLs, the https-only rule for update requests, reading the /version
 * manifest, BLAKE3 checks, paths beside the executable, refusing installs owned by the system or a
 * package, trial runs of a candidate, the swap that keeps a .old copy, applying a staged update,
 * and the health record. Staging leaves tosk.staging and tosk.staging-version next to the
 * executable; apply_staged_at later trial-runs the candidate and swaps it in. The health record is
 * process-wide state, so the tests that read it depend on what earlier calls recorded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tosk_config/testing/temp_home.h"
#include "tosk_platform/auto_update.h"
#include "tosk_platform/update/files.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_platform::update {
namespace {

using tosk_config::testing::LogCapture;
using tosk_protocol::testing::TempDir;

// Permissions are set explicitly after writing so that the mode does not depend on the umask.
void write_text(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hex of the BLAKE3 digest of `bytes`, used as the expected digest in the checks below.
std::string blake3_hex(std::string_view bytes) {
  return tosk_protocol::hex::encode(tosk_protocol::crypto::Blake3().update(bytes).finalize());
}

TEST(UpdateSource, NormalizeToHttps) {
  const std::pair<std::string, std::string> cases[] = {
      {" wss://192.0.2.10/ws ", "https://192.0.2.10"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"192.0.2.10:8443", "https://192.0.2.10:8443"},
      {"wss://Relay.Example:443/ws?x=1", "https://relay.example"},
      {"https://relay.example/", "https://relay.example"},
      {"relay.example/some/path", "https://relay.example"},
  };
  // The cases show the rules: surrounding spaces are trimmed, wss becomes https and ws becomes
  // http, a bare host gets https, the host is lower-cased, port 443 is dropped, and any path,
  // query or trailing slash is removed.
  for (const auto& [in, want] : cases) EXPECT_EQ(relay_url::normalize_to_https(in), want) << in;
}

TEST(UpdateSource, VersionComparison) {
  struct Case {
    std::string_view latest;
    bool newer;
  };
  // Against the running version 0.42.28: a higher patch, minor or major version is newer, while a
  // lower, equal or pre-release tag of the same version is not.
  const Case cases[] = {{"0.42.29", true}, {"0.41.99", false}, {"1.0", true},
                        {"0.42.28", false}, {"0.42.28-rc1", false}, {"0.43.0", true}};
  for (const auto& c : cases) EXPECT_EQ(version::is_upgrade_available("0.42.28", c.latest), c.newer) << c.latest;
  // parse_triple rejects a leading "v", fewer than three parts and a part that overflows 64 bits,
  // but ignores a fourth part.
  EXPECT_FALSE(version::parse_triple("v0.42.28"));
  EXPECT_FALSE(version::parse_triple("0.42"));
  EXPECT_FALSE(version::parse_triple("0.42.99999999999999999999"));
  EXPECT_EQ(version::parse_triple("0.42.28.7"), (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 42, 28}));
}

TEST(UpdateSource, AssetUrl) {
  auto id = platform::detect();
  ASSERT_TRUE(id) << id.error().message();
  struct Case {
    Env::Vars vars;
    std::string want_prefix;
  };
  // Trailing slashes on the base are collapsed, and a base that is only white space falls back to
  // the built-in base, just as an absent one does.
  const Case cases[] = {
      {{{"TOSK_RELEASE_BASE", "https://dl.example/r///"}}, "https://dl.example/r/tosk-"},
      {{{"TOSK_RELEASE_BASE", "   "}}, std::string(builtin_release_base) + "/tosk-"},
      {{}, std::string(builtin_release_base) + "/tosk-"},
  };
  for (const auto& c : cases) {
    auto url = download::asset_url(*id, Env::fixed(c.vars));
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(c.want_prefix)) << *url;
    // No double slash may appear before the asset name, whatever the base ended with.
    EXPECT_EQ(url->find("//tosk-"), std::string::npos) << *url;
  }
  // A platform name outside the release table is an error naming it.
  auto bad = download::asset_url("plan9-mips", Env::fixed({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown release platform `plan9-mips`");
}

TEST(UpdateSource, UnknownPlatformMakesNoRequest) {
  TempDir dir;
  const fs::path dest = dir.path() / "tosk.download-aaaaaa";
  write_text(dest, "");
  // An unreachable base: a request would fail differently, and slowly.
  auto r = download::stream_to("plan9-mips", -1, dest, Env::fixed({{"TOSK_RELEASE_BASE", "https://192.0.2.1"}}));
  // Getting the platform error rather than a network error shows that the platform is checked
  // before stream_to opens any connection.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown release platform `plan9-mips`");
}

// Plain http is allowed only when TOSK_INSECURE_TRANSPORT is exactly "1"; even then, only http and
// https URLs pass.
TEST(UpdateSource, UpdateUrlsMustBeHttps) {
  const Env plain = Env::fixed({});
  const Env allowed = Env::fixed({{"TOSK_INSECURE_TRANSPORT", "1"}});
  const Env not_exactly = Env::fixed({{"TOSK_INSECURE_TRANSPORT", "true"}});
  EXPECT_TRUE(check_update_url("https://x/version", plain));
  EXPECT_FALSE(check_update_url("http://x/version", plain));
  EXPECT_FALSE(check_update_url("http://x/version", not_exactly));
  EXPECT_TRUE(check_update_url("http://x/version", allowed));
  EXPECT_FALSE(check_update_url("x/version", allowed));
  EXPECT_FALSE(check_update_url("ftp://x/version", allowed));
  // The refusal comes before any request, and names the update.
  auto r = manifest::fetch("http://192.0.2.1", plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("update"), std::string::npos) << r.error().message();
  // "GET" would only appear in an error from a request that was attempted.
  EXPECT_EQ(r.error().message().find("GET"), std::string::npos) << r.error().message();
}

TEST(UpdateSource, ManifestReading) {
  // Unknown members such as "notes" are ignored; "blake3" maps platform names to digest strings as
  // written.
  auto ok = manifest::parse(R"({"latest":"0.42.29","blake3":{"linux-x86_64":"AB"},"notes":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->latest, "0.42.29");
  EXPECT_EQ(ok->blake3.at("linux-x86_64"), "AB");
  // The array form [latest, digests] is read as well.
  auto as_array = manifest::parse(R"(["0.42.29",{"linux-x86_64":"ab"}])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->blake3.size(), 1u);

  // Each malformed manifest paired with the phrase its error must contain.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"latest":"0.42.29"})", "missing field `blake3`"},
      {R"({"latest":"1","latest":"2","blake3":{}})", "duplicate field `latest`"},
      {R"({"latest":"1","blake3":{"a":"x","a":"y"}})", "duplicate key `a`"},
      {R"({"latest":"1","blake3":{"a":1}})", "expected a string"},
  };
  for (const auto& [text, want] : bad) {
    auto r = manifest::parse(text);
    ASSERT_FALSE(r) << text;
    const std::string msg = r.error().message();
    // Every parse error starts with "parse /version JSON: " followed by the whole input text.
    EXPECT_TRUE(msg.starts_with("parse /version JSON: " + text)) << msg;
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
  }
}

TEST(UpdateFiles, DigestCheck) {
  TempDir dir;
  const fs::path f = dir.path() / "asset";
  write_text(f, "tosk build");
  const std::string digest = blake3_hex("tosk build");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digest comparison ignores the case of the hex letters.
  EXPECT_TRUE(verify::blake3(f, digest));
  EXPECT_TRUE(verify::blake3(f, upper));
  auto bad = verify::blake3(f, std::string(64, '0'));
  ASSERT_FALSE(bad);
  // The mismatch message shows the first 12 hex characters of each digest, each followed by the
  // same three-byte marker.
  EXPECT_EQ(bad.error().message(),
            "blake3 mismatch: expected 000000000000\xE2\x80\xA6, got " + digest.substr(0, 12) + "\xE2\x80\xA6");
  // A failed check deletes the file it checked.
  EXPECT_FALSE(fs::exists(f));
}

TEST(UpdateFiles, Paths) {
  // Any number of trailing ".old" suffixes is stripped from the executable name.
  EXPECT_EQ(paths::canonical_exe("/home/u/bin/tosk.old"), fs::path("/home/u/bin/tosk"));
  EXPECT_EQ(paths::canonical_exe("/home/u/bin/tosk.old.old"), fs::path("/home/u/bin/tosk"));
  EXPECT_EQ(paths::canonical_exe("/home/u/bin/tosk"), fs::path("/home/u/bin/tosk"));
  EXPECT_EQ(paths::sibling("/home/u/bin/tosk", ".staging"), fs::path("/home/u/bin/tosk.staging"));
  // Given a folder path, sibling uses "tosk" as the base name.
  EXPECT_EQ(paths::sibling("/home/u/bin/", ".old"), fs::path("/home/u/bin/tosk.old"));
  auto exe = paths::current_canonical_exe();
  ASSERT_TRUE(exe);
  // The test binary itself is the running executable.
  EXPECT_EQ(exe->filename(), "tosk-platform-tests");
}

// Package tools on PATH replaced by stubs for one test.
class StubPath {
 public:
  // Prepends `dir` to PATH so that the stub tools shadow the real ones; when PATH was unset, the
  // destructor leaves it set to an empty string.
  explicit StubPath(const fs::path& dir) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// /usr/bin is refused while /usr/local/bin is accepted; a fresh file in a temporary folder is
// accepted while no package tool claims it.
TEST(UpdateFiles, SystemInstallRefusal) {
  auto sys = paths::refuse_if_system_install("/usr/bin/tosk");
  ASSERT_FALSE(sys);
  EXPECT_TRUE(sys.error().message().starts_with(
      "tosk is installed system-wide at /usr/bin/tosk \xE2\x80\x94 `tosk update` only works on user installs. "
      "Reinstall with `curl -sSf https://"))
      << sys.error().message();
  EXPECT_TRUE(sys.error().message().ends_with("/install | sh`"));
  EXPECT_TRUE(paths::refuse_if_system_install("/usr/local/bin/tosk"));

  TempDir dir;
  const fs::path exe = dir.path() / "tosk";
  write_text(exe, "#!/bin/sh\n", fs::perms(0755));
  EXPECT_TRUE(paths::refuse_if_system_install(exe));

  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Each stub answers the ownership query as its tool would, echoing the queried path, so the
  // refusal must name the package parsed from that output.
  for (const char* tool : {"apk", "dpkg-query"}) {
    SCOPED_TRACE(tool);
    const std::string body = std::string(tool) == "apk"
                                 ? "#!/bin/sh\necho \"$3 is owned by tosk-1.0-r0\"\n"
                                 : "#!/bin/sh\necho \"tosk-bin: $2\"\n";
    write_text(bin / tool, body, fs::perms(0755));
    StubPath path(bin);
    auto r = paths::refuse_if_system_install(exe);
    ASSERT_FALSE(r);
    const std::string owner = std::string(tool) == "apk" ? "tosk-1.0-r0" : "tosk-bin";
    EXPECT_TRUE(r.error().message().starts_with("tosk at " + exe.string() + " is owned by the package `" + owner +
                                                "` \xE2\x80\x94"))
        << r.error().message();
    // The stub is removed so that the next iteration sees only its own tool.
    fs::remove(bin / tool);
  }

  // Only root can give the file to another uid, so this case runs only under root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
    auto r = paths::refuse_if_system_install(exe);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("tosk at " + exe.string() + " belongs to another user \xE2\x80\x94"))
        << r.error().message();
  }
}

// verify::executes runs the candidate with --version under the given timeout; a pass keeps the
// file, and every failure deletes it.
TEST(UpdateFiles, TrialRun) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string error_prefix;  // empty: passes
  };
  const Case cases[] = {
      {"#!/bin/sh\necho 0.42.29\n", ""},
      {"#!/bin/sh\nexit 1\n", "exited with exit status: 1 on `--version`"},
      {"#!/bin/sh\nexec sleep 30\n", "hung for 1s on `--version`"},
      {"not a program at all", "does not execute on this host"},
  };
  for (const auto& c : cases) {
    const fs::path cand = dir.path() / "tosk.staging";
    write_text(cand, c.script, fs::perms(0755));
    auto r = verify::executes(cand, Seconds(1));
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(fs::exists(cand));
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_NE(r.error().message().find(c.error_prefix), std::string::npos) << r.error().message();
      EXPECT_FALSE(fs::exists(cand)) << c.script;
    }
  }
  // A link is never started, whatever it points at.
  write_text(dir.path() / "real", "#!/bin/sh\n", fs::perms(0755));
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(verify::executes(dir.path() / "link", Seconds(1)));
  // symlink_status checks the link itself, not its target, so this shows the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
}

TEST(UpdateFiles, SwapKeepsTheNameAndTheOldCopy) {
  TempDir dir;
  const fs::path exe = dir.path() / "tosk";
  write_text(exe, "old", fs::perms(0755));
  write_text(dir.path() / "tosk.new", "new", fs::perms(0755));
  // The swap leaves the new contents under the executable's name and the previous contents in
  // tosk.old.
  ASSERT_TRUE(fsops::swap(exe, dir.path() / "tosk.new"));
  EXPECT_EQ(read_text(exe), "new");
  EXPECT_EQ(read_text(dir.path() / "tosk.old"), "old");

  // A promote that fails leaves the executable as it was.
  auto r = fsops::swap(exe, dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(exe), "new");
  EXPECT_NE(r.error().message().find("rename"), std::string::npos);
}

TEST(AutoUpdate, ApplyStaged) {
  LogCapture logs;
  TempDir dir;
  const fs::path exe = dir.path() / "tosk";
  const fs::path staging = dir.path() / "tosk.staging";
  const fs::path version = dir.path() / "tosk.staging-version";
  write_text(exe, "#!/bin/sh\necho old\n", fs::perms(0755));

  // With nothing staged, apply_staged_at returns nothing and logs nothing.
  EXPECT_EQ(auto_update::apply_staged_at(exe), std::nullopt);
  EXPECT_TRUE(logs.taken().empty());

  write_text(staging, "#!/bin/sh\nexit 1\n", fs::perms(0755));
  write_text(version, "0.42.29");
  // A staged binary that fails its trial run is discarded together with its version file, and the
  // executable is untouched.
  EXPECT_EQ(auto_update::apply_staged_at(exe), std::nullopt);
  EXPECT_EQ(logs.count("staged update does not run on this host; discarding it"), 1u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(version));
  EXPECT_EQ(read_text(exe), "#!/bin/sh\necho old\n");

  write_text(staging, "#!/bin/sh\necho new\n", fs::perms(0755));
  write_text(version, "0.42.29\n");
  // The trailing newline in the version file is not part of the returned version.
  EXPECT_EQ(auto_update::apply_staged_at(exe), "0.42.29");
  EXPECT_EQ(read_text(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_text(dir.path() / "tosk.old"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(version));
  EXPECT_EQ(logs.count("staged update applied successfully"), 1u);
}

TEST(AutoUpdate, HealthRecord) {
  using auto_update::CheckResult;
  // A success resets the failure count and stamps last_ok_ts.
  auto_update::record_health(CheckResult(std::optional<std::string>()));
  EXPECT_EQ(auto_update::health().consecutive_failures, 0u);
  ASSERT_TRUE(auto_update::health().last_ok_ts);
  const auto ok_ts = *auto_update::health().last_ok_ts;
  for (int i = 0; i < 3; ++i) {
    auto_update::record_health(
        CheckResult(std::unexpected(tosk_protocol::Error("io", "refused").context("locate current binary"))));
  }
  // Three failures count up and keep the last success time; the stored error joins the context and
  // the message with ": ".
  auto h = auto_update::health();
  EXPECT_EQ(h.consecutive_failures, 3u);
  EXPECT_EQ(h.last_error, "locate current binary: refused");
  EXPECT_EQ(h.last_ok_ts, ok_ts);
  auto_update::record_health(CheckResult(std::optional<std::string>("0.42.29")));
  h = auto_update::health();
  EXPECT_EQ(h.consecutive_failures, 0u);
  // A success that found a version also clears the stored error.
  EXPECT_FALSE(h.last_error);
}

TEST(AutoUpdate, DisabledDoesNothing) {
  LogCapture logs;
  TempDir dir;
  const auto before = auto_update::health();
  // The variable disables self-update even when it is set to an empty string.
  auto r = auto_update::check_and_stage_at(dir.path() / "tosk", std::string("wss://192.0.2.1/ws"),
                                           Env::fixed({{"TOSK_NO_SELF_UPDATE", ""}}));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(logs.count("self-update disabled via TOSK_NO_SELF_UPDATE"), 1u);
  // A disabled check leaves the health record exactly as it was.
  EXPECT_EQ(auto_update::health(), before);
}

}  // namespace
}  // namespace tosk_platform::update
