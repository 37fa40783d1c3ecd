// `tosk update` against the stand-in's release site, run in this process on
// a script standing in for the executable; the release is a script that
// records how it is run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "file_text.h"
#include "standin_process.h"
#include "tosk_cli/lifecycle/update.h"
#include "tosk_platform/update/files.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_test {
namespace {

namespace fs = std::filesystem;
namespace upd = tosk_cli::lifecycle::update;
using tosk_config::Env;
using tosk_protocol::testing::TempDir;

// The file is truncated on every write and given mode 0755, so it can be run directly as a shell
// script.
void put_script(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, fs::perms(0755));
}

// Returns the hex digest that the b3sum tool prints for the file; `--no-names` leaves only the
// digest. The result is empty if the tool cannot be started. Trailing newlines are stripped so the
// test can check the length of 64.
std::string b3sum(const fs::path& p) {
  std::string out;
  if (FILE* f = ::popen(("b3sum --no-names " + p.string()).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each test gets a fresh temporary folder holding a script that plays the installed executable, a
// script that plays the release asset, and a log of how the asset is run.
class UpdateVerb : public ::testing::Test {
 protected:
  // `pki` is declared before `relay`, so it is built first and its path already exists when the
  // relay starts with TLS. `SSL_CERT_FILE` is pointed at that folder's `ca.pem` so that HTTPS to
  // the release address verifies; the previous value is saved for the destructor.
  UpdateVerb() : relay({"--tls", pki.path().string()}) {
    const char* old = ::getenv("SSL_CERT_FILE");
    old_ca = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", (pki.path() / "ca.pem").string().c_str(), 1);
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(home());
    // The old executable only reports 0.42.28.
    put_script(exe(), old_bytes);
    // The asset appends its arguments to the log and reports 0.42.29. Once it is swapped in, every
    // call the updater makes to the new binary is recorded, one line per call.
    put_script(asset(), "#!/bin/sh\necho \"$*\" >> " + log().string() + "\necho 0.42.29\n");
    EXPECT_TRUE(relay.control("release asset " + asset().string()));
  }
  // Puts `SSL_CERT_FILE` back as it was, or removes it if it was unset, so later tests see the
  // original environment.
  ~UpdateVerb() override {
    if (old_ca) ::setenv("SSL_CERT_FILE", old_ca->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

  fs::path exe() const { return dir.path() / "bin" / "tosk"; }
  fs::path asset() const { return dir.path() / "asset"; }
  fs::path log() const { return dir.path() / "calls.log"; }
  fs::path home() const { return dir.path() / "home"; }
  std::string release_base() const { return "https://127.0.0.1:" + std::to_string(relay.port()) + "/releases"; }
  // The update reads only these three variables. Because `HOME` lies inside the temporary folder,
  // the tests decide whether a `.claude` host folder exists.
  Env env() const {
    return Env::fixed({{"HOME", home().string()},
                       {"TOSK_SERVER", relay.wss_url()},
                       {"TOSK_RELEASE_BASE", release_base()}});
  }
  // Counts the HTTP requests the relay saw under `/releases/`; each match adds the bool as 0 or 1.
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& e : relay.events())
      n += e.value("ev", "") == "http" && e.value("path", "").starts_with("/releases/");
    return n;
  }
  // The recorded calls once `last` is among them (10 s at most).
  std::string calls_until(const std::string& last) {
    // Polls every 20 ms until the line appears or 10 s pass. The log is returned either way, so a
    // timeout shows up as a failed comparison rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_text(log()).find(last + "\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_text(log());
  }
  // `std::get` throws if the result holds anything other than `Lines`. On failure an empty vector
  // is returned after the expectation has already been recorded.
  std::vector<std::string> lines(const upd::UpdateArgs& args) {
    auto r = upd::perform(args, exe(), env());
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::get<tosk_cli::report::Lines>(*r).lines : std::vector<std::string>{};
  }

  const std::string old_bytes = "#!/bin/sh\necho 0.42.28\n";
  TempDir dir;
  TempDir pki;
  StandIn relay;
  std::optional<std::string> old_ca;
};

TEST_F(UpdateVerb, InstallsRefreshesAndRestarts) {
  fs::create_directories(home() / ".claude");  // a host is present
  // Twelve digest characters appear in the "blake3 ok" line.
  const auto l = lines({});
  const std::string digest = b3sum(asset());
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(l, (std::vector<std::string>{
                   "you have 0.42.28; latest is 0.42.29.",
                   "downloading " + *tosk_platform::update::download::asset_url(
                                        *tosk_platform::update::platform::detect(), env()),
                   "verifying blake3\xE2\x80\xA6",
                   "blake3 ok: " + digest.substr(0, 12) + "\xE2\x80\xA6",
                   "swapped: " + exe().string() + " (0.42.28 \xE2\x86\x92 0.42.29)",
                   "restarting daemon\xE2\x80\xA6",
                   "done \xE2\x80\x94 daemon restarted with new binary.",
               }));
  // `sync-agents` appears only because the `.claude` folder was created first. `shutdown` and
  // `status` follow the version check in that order.
  EXPECT_EQ(calls_until("status"), "--version\nsync-agents\nshutdown\nstatus\n");
  // The prior bytes are kept in `.old`, the asset's bytes replace the executable, and no `.new`
  // candidate is left behind.
  EXPECT_EQ(read_text(exe().string() + ".old"), old_bytes);
  EXPECT_EQ(read_text(exe()), read_text(asset()));
  EXPECT_FALSE(fs::exists(exe().string() + ".new"));
}

TEST_F(UpdateVerb, SkillRefreshOnlyWithAHostAndWithoutNoPlugins) {
  // There is no `.claude` folder yet, so there is no `sync-agents` call.
  lines({});
  EXPECT_EQ(calls_until("status"), "--version\nshutdown\nstatus\n");
  // The log is cleared so that the second run's calls are compared alone.
  fs::remove(log());
  fs::create_directories(home() / ".claude");
  upd::UpdateArgs args;
  // After the first run the executable already reports 0.42.29, so without `force` this run would
  // stop at "already up to date".
  args.force = true;
  args.no_plugins = true;
  lines(args);
  EXPECT_EQ(calls_until("status"), "--version\nshutdown\nstatus\n");
}

TEST_F(UpdateVerb, CheckAndEqualVersions) {
  upd::UpdateArgs check;
  check.check = true;
  EXPECT_EQ(lines(check), std::vector<std::string>{"you have 0.42.28; latest is 0.42.29."});
  // The relay now advertises the version already installed.
  ASSERT_TRUE(relay.control("release latest 0.42.28"));
  EXPECT_EQ(lines({}), (std::vector<std::string>{"you have 0.42.28; latest is 0.42.28.", "already up to date."}));
  // Neither the check nor the equal-version run fetched anything.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_text(exe()), old_bytes);
  upd::UpdateArgs force;
  force.force = true;
  // Seven lines, the same count as a full update in the first test.
  EXPECT_EQ(lines(force).size(), 7u);
  EXPECT_EQ(read_text(exe()), read_text(asset()));
}

TEST_F(UpdateVerb, ABadDigestLeavesNoCandidate) {
  ASSERT_TRUE(relay.control("release mode bad-digest"));
  // A stale candidate, here a link, is unlinked rather than followed.
  const fs::path target = dir.path() / "precious";
  put_script(target, "keep");
  // `.new` is a symlink to a file that must survive the failed update.
  fs::create_symlink(target, exe().string() + ".new");
  auto r = upd::perform({}, exe(), env());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("blake3 mismatch"), std::string::npos) << r.error().message();
  // `symlink_status` inspects the link itself, so this proves the link was removed and not merely
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe().string() + ".new")));
  EXPECT_EQ(read_text(exe()), old_bytes);
  EXPECT_EQ(read_text(target), "keep");
}

TEST_F(UpdateVerb, RollbackExchangesBothWays) {
  const fs::path old = exe().string() + ".old";
  // There is no `.old` before any update, so rollback fails and the executable is unchanged.
  auto none = upd::perform({.rollback = true}, exe(), env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no backup at " + old.string() + " \xE2\x80\x94 rollback only works right after a successful update");
  EXPECT_EQ(read_text(exe()), old_bytes);

  lines({});
  const std::string fresh = read_text(exe());
  // A leftover `.rollback-pending` file does not stop the rollback.
  put_script(exe().string() + ".rollback-pending", "stale");
  // Rollback exchanges the executable and `.old`. A second rollback exchanges them back, as the
  // checks below show.
  EXPECT_EQ(lines({.rollback = true}),
            (std::vector<std::string>{"rolled back: " + exe().string(), "(prior binary parked at " + old.string() + ")"}));
  EXPECT_EQ(read_text(exe()), old_bytes);
  EXPECT_EQ(read_text(old), fresh);
  lines({.rollback = true});
  EXPECT_EQ(read_text(exe()), fresh);
  EXPECT_EQ(read_text(old), old_bytes);
}

}  // namespace
}  // namespace tosk_test
