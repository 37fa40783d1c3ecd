// The update check against the stand-in's release site over https, in
// process: each case breaks one thing and must leave nothing staged.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "file_text.h"
#include "standin_process.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_daemon/daemon/restart.h"
#include "tosk_platform/auto_update.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_test {
namespace {

namespace fs = std::filesystem;
namespace au = tosk_platform::auto_update;
using Json = nlohmann::json;
using tosk_config::Env;
using tosk_config::testing::LogCapture;
using tosk_protocol::testing::TempDir;
using namespace std::chrono_literals;

void write_text(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0755)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}


class SelfUpdateCheck : public ::testing::Test {
 protected:
  // Members start in declaration order, so pki exists before relay is started with --tls pointing
  // at its folder.
  SelfUpdateCheck() : relay({"--tls", pki.path().string()}) {
    // The previous value is kept so the destructor can restore it, or unset it, and later tests in
    // the process do not keep this test's CA.
    const char* old = ::getenv("SSL_CERT_FILE");
    old_ca = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", (pki.path() / "ca.pem").string().c_str(), 1);
    fs::create_directories(bin());
    write_text(exe(), "#!/bin/sh\necho 0.42.28\n");
    // The asset prints the version it is released as; the last two refusal cases replace it with a
    // script that exits 1 or hangs, which the check reports as a failed candidate run.
    write_text(asset(), "#!/bin/sh\necho 0.42.29\n");
    EXPECT_TRUE(relay.control("release asset " + asset().string()));
  }
  ~SelfUpdateCheck() override {
    if (old_ca) ::setenv("SSL_CERT_FILE", old_ca->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path exe() const { return bin() / "tosk"; }
  fs::path asset() const { return dir.path() / "asset"; }
  // env() puts the release base under /releases/ on this origin, so asset downloads are what
  // http_requests("/releases/") counts.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(relay.port()); }
  Env env() const { return Env::fixed({{"TOSK_RELEASE_BASE", base() + "/releases/"}}); }

  // Trial runs fail after 2 s here, silent downloads after 6 s: a loaded
  // machine can leave a 64 MiB transfer without a byte for 2 s.
  std::optional<std::string> check(std::string relay_url = {}) {
    if (relay_url.empty()) relay_url = relay.wss_url();
    return au::check_and_stage_at(exe(), relay_url, env(), au::CheckLimits{2s, 6s});
  }

  std::size_t http_requests(std::string_view prefix) {
    std::size_t n = 0;
    // events() first waits until the relay has been quiet for 20 ms, so requests made just before
    // are counted; adding the bool adds 0 or 1.
    for (const auto& e : relay.events()) {
      n += e.value("ev", "") == "http" && e.value("path", "").starts_with(prefix);
    }
    return n;
  }

  TempDir dir;
  TempDir pki;
  StandIn relay;
  std::optional<std::string> old_ca;
};

TEST_F(SelfUpdateCheck, StagesAVerifiedReleaseOnceAndReportsItAgain) {
  LogCapture logs;
  ASSERT_TRUE(relay.control("release latest 0.42.29"));
  EXPECT_EQ(check(), "0.42.29") << au::health().last_error.value_or("");
  EXPECT_EQ(read_text(bin() / "tosk.staging"), read_text(asset()));
  EXPECT_EQ(read_text(bin() / "tosk.staging-version"), "0.42.29");
  EXPECT_EQ(fs::status(bin() / "tosk.staging").permissions() & fs::perms::all, fs::perms(0755));
  // Only the staged binary and its version file are left: no temporary download remains.
  EXPECT_EQ(beside(exe()), (std::vector<std::string>{"tosk.staging", "tosk.staging-version"}));
  EXPECT_EQ(http_requests("/releases/"), 1u);
  EXPECT_EQ(au::health().consecutive_failures, 0u);

  // Staged already: no second download, the same answer and log line.
  EXPECT_EQ(check(), "0.42.29");
  EXPECT_EQ(http_requests("/releases/"), 1u);
  EXPECT_EQ(logs.count("staged update for next restart"), 2u);
  // Each check asks /version again, so that count is 2 while the asset was fetched only once.
  EXPECT_EQ(http_requests("/version"), 2u);
}

TEST_F(SelfUpdateCheck, UpperCaseDigestMatches) {
  ASSERT_TRUE(relay.control("release mode upper"));
  EXPECT_EQ(check(), "0.42.29") << au::health().last_error.value_or("");
}

TEST_F(SelfUpdateCheck, NothingNewerIsASilentSuccess) {
  LogCapture logs;
  ASSERT_TRUE(relay.control("release latest 0.42.28"));
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_EQ(logs.count("auto-update"), 0u);
  EXPECT_EQ(logs.count("staged update"), 0u);
  auto h = au::health();
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_TRUE(h.last_ok_ts);
  // A latest version equal to the installed 0.42.28 never reaches the asset download.
  EXPECT_EQ(http_requests("/releases/"), 0u);
}

TEST_F(SelfUpdateCheck, EveryRefusalLeavesNothingStaged) {
  const std::string asset_url = base() + "/releases/tosk-";
  struct Case {
    std::string setup;        // a control line
    std::string asset_text;   // replaces the asset when set
    std::string error_start;  // of last_error
    std::string error_part;   // also in last_error
  };
  const Case cases[] = {
      {"release mode bad-digest", "", "blake3 mismatch: expected 000000000000\xE2\x80\xA6, got ", ""},
      {"release mode empty", "", "downloaded 0 bytes from " + asset_url, ""},
      {"release mode oversize", "", "binary exceeded 67108864 byte cap \xE2\x80\x94 refusing", ""},
      {"release mode no-platform", "", "no blake3 entry for platform `linux-x86_64`", ""},
      {"release mode no-blake3", "", "parse /version JSON: ", "missing field `blake3`"},
      {"release mode status-500", "", "GET " + asset_url, "500"},
      {"release mode redirect-http", "", "GET " + asset_url, "only https"},
      {"release mode stall", "", "GET " + asset_url, ""},
      {"release mode ok", "#!/bin/sh\nexit 1\n", "candidate binary ", "exited with exit status: 1"},
      {"release mode ok", "#!/bin/sh\nexec sleep 30\n", "candidate binary ", "hung for 2s"},
  };
  // Resets the process-wide health state with a success that staged nothing, so the failure count
  // starts from zero whatever earlier tests left.
  au::record_health(au::CheckResult(std::optional<std::string>()));
  std::uint32_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.asset_text);
    ASSERT_TRUE(relay.control(c.setup));
    if (!c.asset_text.empty()) write_text(asset(), c.asset_text);
    LogCapture logs;
    EXPECT_EQ(check(), std::nullopt);
    const auto h = au::health();
    ASSERT_TRUE(h.last_error);
    EXPECT_TRUE(h.last_error->starts_with(c.error_start)) << *h.last_error;
    EXPECT_NE(h.last_error->find(c.error_part), std::string::npos) << *h.last_error;
    // Each refusal adds one, so after the tenth case the count is 10.
    EXPECT_EQ(h.consecutive_failures, ++failures);
    EXPECT_EQ(logs.count("auto-update check failed"), 1u);
    EXPECT_TRUE(beside(exe()).empty()) << beside(exe()).front();
  }
  // Restores the good asset so one success clears last_error and zeroes the count.
  ASSERT_TRUE(relay.control("release mode ok"));
  write_text(asset(), "#!/bin/sh\necho 0.42.29\n");
  EXPECT_EQ(check(), "0.42.29");
  EXPECT_EQ(au::health().consecutive_failures, 0u);
  EXPECT_FALSE(au::health().last_error);
}

// A check holds its download while it runs: the start-up clean-up of a
// daemon starting beside it leaves the file, which the check itself removes
// when it gives up.
TEST_F(SelfUpdateCheck, ADownloadInProgressIsLeftByTheStartUpCleanUp) {
  ASSERT_TRUE(relay.control("release latest 0.42.29"));
  ASSERT_TRUE(relay.control("release mode stall"));
  // Starts as a version string, so the final check tells a check that gave up with nullopt apart
  // from one that never assigned.
  std::optional<std::string> staged = "unset";
  std::thread checking([&] { staged = check(); });
  fs::path download;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 s for the tosk.download- file that the stalled transfer is writing.
  while (download.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(bin())) {
      if (e.path().filename().string().starts_with("tosk.download-")) download = e.path();
    }
    if (download.empty()) std::this_thread::sleep_for(10ms);
  }
  // The clean-up runs while the download is still in progress; kept is read before the join
  // because the check removes the file when it gives up.
  if (!download.empty()) tosk_daemon::restart::cleanup_stale_siblings_at(exe());
  const bool kept = !download.empty() && fs::exists(download);
  // Joined before any ASSERT can return, since destroying a joinable std::thread calls
  // std::terminate.
  checking.join();
  ASSERT_FALSE(download.empty()) << "no download began";
  EXPECT_TRUE(kept);
  EXPECT_EQ(staged, std::nullopt);
  EXPECT_TRUE(beside(exe()).empty());
}

TEST_F(SelfUpdateCheck, UnreachableOriginLogsOnlyTheRequest) {
  LogCapture logs;
  EXPECT_EQ(check("wss://127.0.0.1:1/ws"), std::nullopt);
  const auto lines = logs.taken();
  std::size_t warned = 0;
  for (const auto& l : lines) {
    if (l.find("auto-update check failed") == std::string::npos) continue;
    ++warned;
    // The warning must end at the request itself, with or without a trailing newline, while
    // last_error also carries the cause after ": ".
    EXPECT_TRUE(l.ends_with("error=GET https://127.0.0.1:1/version") || l.ends_with("error=GET https://127.0.0.1:1/version\n"))
        << l;
  }
  EXPECT_EQ(warned, 1u);
  const auto h = au::health();
  ASSERT_TRUE(h.last_error);
  EXPECT_TRUE(h.last_error->starts_with("GET https://127.0.0.1:1/version: ")) << *h.last_error;
}

TEST_F(SelfUpdateCheck, PlainHttpNeedsTheOverride) {
  const std::string ws = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  EXPECT_EQ(check(ws), std::nullopt);
  EXPECT_NE(au::health().last_error.value_or("").find("plain http"), std::string::npos);
  // The stand-in speaks only TLS: had a request gone out it would show.
  EXPECT_EQ(http_requests("/"), 0u);
  for (const auto& e : relay.events()) EXPECT_NE(e.value("ev", ""), "tls_error") << e.dump();
}

}  // namespace
}  // namespace tosk_test
