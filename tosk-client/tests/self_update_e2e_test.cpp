// Self-update and self-restart of a real `tosk run`, started from a stripped
// copy of the build in a temporary folder (a debug build is over the
// download cap), against the stand-in's release site over https.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "cockpit_client.h"
#include "daemon_process.h"
#include "file_text.h"
#include "standin_process.h"
#include "tosk_daemon/state/transfers.h"
#include "tosk_ipc/client.h"
#include "tosk_platform/discovery.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"

namespace tosk_test {
namespace {

using namespace std::chrono_literals;
namespace c = tosk_protocol::cmd;
namespace resp = tosk_protocol::resp;

// TOSK_EXE is a compile-time definition naming the built executable; each test strips a copy of it
// into its own world.
const std::string built_exe = TOSK_EXE;

// The BLAKE3 hex digest of the whole file; equal digests show the executable now has the asset's
// bytes.
std::string digest_of(const fs::path& p) {
  return tosk_protocol::hex::encode(tosk_protocol::crypto::Blake3().update(read_text(p)).finalize());
}

// Collects the "socket:[inode]" targets among the process's /proc fd links. A failing directory
// walk ends the loop, and an unreadable link is skipped, so a vanished process yields an empty
// set.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    if (!lec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}


std::vector<std::string> tls_args(const World& w) {
  fs::create_directories(w.root() / "pki");
  return {"--tls", (w.root() / "pki").string()};
}

// A world with its own copy of tosk and a release site that offers a build
// of it with 16 bytes appended.
struct UpdateWorld {
  // `relay` is initialised from `world`, which only works because `world` is declared first;
  // reordering the fields would pass an unconstructed World.
  UpdateWorld() : relay(tls_args(world)) {
    fs::create_directories(exe.parent_path());
    const std::string strip = "strip -o '" + exe.string() + "' '" + built_exe + "'";
    EXPECT_EQ(std::system(strip.c_str()), 0);
    // The asset is the stripped executable plus sixteen 0x7f bytes, so its digest differs from the
    // executable's and a swap can be seen.
    std::ofstream(asset, std::ios::binary) << read_text(exe) << std::string(16, '\x7f');
    // The stand-in digests the asset before it answers.
    EXPECT_TRUE(relay.control("release asset " + asset.string(), 120s));
  }

  std::map<std::string, std::string> env() const {
    auto e = world.env();
    e.erase("TOSK_NO_SELF_RESTART");
    e.erase("TOSK_NO_SELF_UPDATE");
    e["TOSK_SERVER"] = relay.wss_url();
    e["SSL_CERT_FILE"] = (world.root() / "pki" / "ca.pem").string();
    e["TOSK_RELEASE_BASE"] = "https://127.0.0.1:" + std::to_string(relay.port()) + "/releases";
    e["TOSK_SELF_RESTART_SECS"] = "1";
    return e;
  }

  // Environment lookups made by the client are answered only from `vars`; any name not in the map
  // reads as unset.
  tosk_ipc::IpcClient client(const std::map<std::string, std::string>& vars) {
    auto cl = tosk_ipc::IpcClient::open(world.socket().string(), tosk_ipc::ClientIdentity{std::nullopt, "tosk"},
                                        [vars](std::string_view name) -> std::optional<std::string> {
                                          auto it = vars.find(std::string(name));
                                          if (it == vars.end()) return std::nullopt;
                                          return it->second;
                                        });
    // No client to hand back: ends the test (reading `*cl` would be undefined).
    if (!cl) throw std::runtime_error("could not connect to the daemon: " + cl.error().message());
    return std::move(*cl);
  }

  World world;
  StandIn relay;
  fs::path exe = world.root() / "bin" / "tosk";
  fs::path asset = world.root() / "asset";
};

TEST(SelfUpdate, StagesAppliesAndReexecutesIntoTheNewBuild) {
  UpdateWorld u;
  // The new image sees 0.42.28: it stays.
  ASSERT_TRUE(u.relay.control("release latest 0.42.29 0.42.28"));
  const auto original = read_text(u.exe);
  const auto env = u.env();
  Process p({u.exe.string(), "run"}, env);
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  auto cl = u.client(env);
  ASSERT_TRUE(cl.subscribe());
  // Snapshots the first image's sockets. The snapshot is only compared later if stderr shows a
  // single start so far, meaning the re-exec had not yet happened when it was taken.
  const auto before = sockets_of(p.pid());
  const bool snapshot_before_restart = count_of(p.err(), "tosk daemon starting") == 1;

  // A second ready line on the same process means it re-executed itself into the new file.
  ASSERT_TRUE(wait_until([&] { return count_of(p.out(), "tosk daemon ready") >= 2; }, 60s)) << p.err();
  EXPECT_NE(p.err().find("staged update for next restart"), std::string::npos);
  EXPECT_NE(p.err().find("newer tosk binary detected; re-execing daemon, staged=true"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("applied staged update before re-exec, version=0.42.29"), std::string::npos);
  EXPECT_EQ(digest_of(u.exe), digest_of(u.asset)) << p.err();
  // The replaced build stays as the one backup; nothing else is left.
  EXPECT_EQ(read_text(u.exe.string() + ".old"), original);
  // `beside` lists the files next to the executable; only the backup remains, with no staging
  // files.
  EXPECT_EQ(beside(u.exe), std::vector<std::string>{"tosk.old"});

  // The old image's connections went with it.
  for (;;) {
    auto ev = cl.read_event(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
  }
  auto st = u.client(env).request_deadline(c::Status{}, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->get_if<resp::Status>());
  // After the exec, the same pid holds none of the old image's sockets.
  if (snapshot_before_restart) {
    for (const auto& s : sockets_of(p.pid())) EXPECT_FALSE(before.contains(s)) << s;
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// With self-restart off, the staged build stays staged, so the cockpit can report it. Holding a
// PortReservation keeps the chosen port for the daemon's HTTP server.
TEST(SelfUpdate, CockpitCheckStagesANewerReleaseAndVersionShowsIt) {
  UpdateWorld u;
  // Nothing newer at start: the background check stages nothing.
  ASSERT_TRUE(u.relay.control("release latest 0.42.28"));
  auto env = u.env();
  env["TOSK_NO_SELF_RESTART"] = "1";
  const PortReservation held;
  const auto port = held.port();
  env["TOSK_HTTP_PORT"] = std::to_string(port);
  Process p({u.exe.string(), "run"}, env);
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  std::optional<tosk_platform::discovery::Discovery> found;
  // Polls http.json until it parses, which provides the cockpit's bearer token.
  ASSERT_TRUE(wait_until([&] {
    auto d = tosk_platform::discovery::from_json(read_text(u.world.home() / "http.json"));
    if (d) found = *d;
    return found.has_value();
  }, 15s));
  const std::string token = found->token;
  auto before = http_call(port, "GET", "/api/version", token);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  auto v = nlohmann::json::parse(before->body);
  EXPECT_EQ(v["version"], "0.42.28");
  EXPECT_TRUE(v["staged"].is_null()) << before->body;

  // Only once the start-up check has read the manifest does a newer release
  // appear, so the cockpit's check is the one that stages it.
  ASSERT_TRUE(u.relay.wait_event(
      [](const StandIn::Json& j) { return j.value("ev", "") == "http" && j.value("path", "") == "/version"; }));
  ASSERT_TRUE(u.relay.control("release latest 0.42.29"));
  auto checked = http_call(port, "POST", "/api/update/check", token, {}, 60s);
  ASSERT_TRUE(checked) << p.err();
  EXPECT_EQ(checked->status, 200);
  auto after = nlohmann::json::parse(checked->body);
  EXPECT_EQ(after["staged"], "0.42.29") << checked->body;
  // A successful check resets the failure count to 0 and records a numeric last_ok_ts.
  EXPECT_EQ(after["update"]["consecutive_failures"], 0);
  EXPECT_TRUE(after["update"]["last_ok_ts"].is_number()) << checked->body;
  auto again = http_call(port, "GET", "/api/version", token);
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(again->body)["staged"], "0.42.29");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// The daemons (`run`) whose image is `exe`: the executable path the kernel
// reports for each, " (deleted)" included.
std::vector<std::string> daemon_images_of(const fs::path& exe) {
  std::vector<std::string> out;
  std::error_code ec;
  // Keeps the processes whose image lies in the executable's folder and whose NUL-separated
  // cmdline contains "run" as an argument. The explicit length 4 keeps the leading NUL, which a
  // plain literal would cut off.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    const auto image = fs::read_symlink(e.path() / "exe", lec).string();
    if (lec || !image.starts_with(exe.parent_path().string())) continue;
    const std::string cmdline = read_text(e.path() / "cmdline");
    if (cmdline.find(std::string("\0run", 4)) != std::string::npos) out.push_back(image);
  }
  return out;
}

// Both opt-outs are set, so only the `update` verb changes the file; TOSK_NO_SPAWN is erased so
// that `update` and `status` can start a daemon.
TEST(SelfUpdate, UpdateVerbRestartsIntoTheReleaseAndRollbackRestores) {
  UpdateWorld u;
  ASSERT_TRUE(u.relay.control("release latest 0.42.29"));
  const auto original = read_text(u.exe);
  auto env = u.env();
  env["TOSK_NO_SELF_RESTART"] = "1";
  env["TOSK_NO_SELF_UPDATE"] = "1";
  env.erase("TOSK_NO_SPAWN");  // the restart starts the daemon through `status`
  // True once exactly one daemon runs and its image is the given path, so an image reported as "
  // (deleted)" does not count; polls every 50 ms for up to 30 s.
  auto daemon_runs = [&](const std::string& image) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (daemon_images_of(u.exe) == std::vector<std::string>{image}) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // Asks the daemon to shut down, then waits up to 30 s until no daemon from this folder remains,
  // so the next step starts from none.
  auto shutdown = [&] {
    Process stop({u.exe.string(), "shutdown"}, env);
    EXPECT_TRUE(stop.wait_exit(30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!daemon_images_of(u.exe).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  };

  Process update({u.exe.string(), "update", "--no-plugins"}, env);
  ASSERT_EQ(update.wait_exit(60s), 0) << update.err();
  EXPECT_NE(update.out().find("swapped: " + u.exe.string() + " (0.42.28 \xE2\x86\x92 0.42.29)"), std::string::npos)
      << update.out();
  EXPECT_EQ(digest_of(u.exe), digest_of(u.asset));
  EXPECT_EQ(read_text(u.exe.string() + ".old"), original);
  EXPECT_TRUE(daemon_runs(u.exe.string())) << "the restarted daemon runs the swapped file";
  shutdown();

  // Rollback puts the original bytes back; `status` then starts a daemon on them.
  Process back({u.exe.string(), "update", "--rollback"}, env);
  ASSERT_EQ(back.wait_exit(30s), 0) << back.err();
  EXPECT_EQ(read_text(u.exe), original);
  Process start({u.exe.string(), "status"}, env);
  EXPECT_TRUE(start.wait_exit(30s));
  EXPECT_TRUE(daemon_runs(u.exe.string()));
  shutdown();
}

TEST(SelfUpdate, AWrongDigestChangesNothing) {
  UpdateWorld u;
  ASSERT_TRUE(u.relay.control("release mode bad-digest"));
  const auto mtime = fs::last_write_time(u.exe);
  const auto original = read_text(u.exe);
  Process p({u.exe.string(), "run"}, u.env());
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  ASSERT_TRUE(wait_until([&] { return p.err().find("blake3 mismatch") != std::string::npos; }, 60s)) << p.err();
  EXPECT_NE(p.err().find("[WARN] auto-update check failed, error=blake3 mismatch: expected "), std::string::npos);
  // Five watcher periods.
  EXPECT_FALSE(wait_until([&] { return count_of(p.out(), "tosk daemon ready") > 1; }, 5s));
  EXPECT_EQ(read_text(u.exe), original);
  EXPECT_EQ(fs::last_write_time(u.exe), mtime);
  EXPECT_TRUE(beside(u.exe).empty());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// Self-update is off, so only the touched mtime can trigger the re-exec. A .meta and .part pair
// under the same 32-character stem, with 10 bytes already received, is reloaded at start.
TEST(SelfUpdate, TouchingTheExecutableRestartsEvenWithAStalledIncomingTransfer) {
  UpdateWorld u;
  auto env = u.env();
  env["TOSK_NO_SELF_UPDATE"] = "1";
  // An unfinished incoming transfer whose sender is gone: reloaded at start.
  const fs::path dir = u.world.home() / "cache" / "transfers";
  fs::create_directories(dir);
  fs::create_directories(u.world.root() / "Downloads");
  tosk_daemon::state::transfers::TransferMeta meta{"bob", "notes.txt", 1000, std::string(64, 'a'), 10,
                                                   (u.world.root() / "Downloads").string()};
  const std::string stem(32, 'b');
  const auto bytes = tosk_protocol::encode(meta);
  std::ofstream(dir / (stem + ".meta"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
  std::ofstream(dir / (stem + ".part"), std::ios::binary) << std::string(10, 'x');

  Process p({u.exe.string(), "run"}, env);
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  // The watcher takes its baseline soon after the ready line: touch again
  // each period until one lands after it.
  bool restarted = false;
  // Up to 20 attempts, each pushing the mtime 10 s further and waiting 1.5 s, so the test gives up
  // after about 30 s.
  for (int i = 1; i <= 20 && !restarted; ++i) {
    fs::last_write_time(u.exe, fs::last_write_time(u.exe) + 10s);
    restarted = wait_until([&] { return count_of(p.out(), "tosk daemon ready") >= 2; }, 1500ms);
  }
  ASSERT_TRUE(restarted) << p.err();
  EXPECT_NE(p.err().find("newer tosk binary detected; re-execing daemon, staged=false, changed=true"),
            std::string::npos)
      << p.err();
  // No deferral is logged, so the stalled transfer did not hold the restart back, and its partial
  // file survives it.
  EXPECT_EQ(p.err().find("deferring self-restart"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / (stem + ".part")));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// A staged build is made by hand: the asset with mode 0755 plus a version file. The plain world
// environment is used, without u.env()'s changes.
TEST(SelfUpdate, EveryInvocationButUpdateAppliesAStagedBuild) {
  UpdateWorld u;
  fs::copy_file(u.asset, u.exe.string() + ".staging");
  fs::permissions(u.exe.string() + ".staging", fs::perms(0755));
  std::ofstream(u.exe.string() + ".staging-version") << "0.42.29\n";
  auto env = u.world.env();

  // `update` leaves the staging file in place and the executable unchanged; the next `--version`
  // applies it, leaving only tosk.old beside the executable.
  Process update({u.exe.string(), "update"}, env);
  ASSERT_TRUE(update.wait_exit());
  EXPECT_TRUE(fs::exists(u.exe.string() + ".staging"));
  EXPECT_NE(digest_of(u.exe), digest_of(u.asset));

  Process version({u.exe.string(), "--version"}, env);
  ASSERT_EQ(version.wait_exit(), 0) << version.err();
  EXPECT_NE(version.err().find("staged update applied successfully"), std::string::npos) << version.err();
  EXPECT_NE(version.err().find("applied staged update; next invocation runs it, version=0.42.29"), std::string::npos);
  EXPECT_EQ(digest_of(u.exe), digest_of(u.asset));
  EXPECT_EQ(beside(u.exe), std::vector<std::string>{"tosk.old"});
}

// The relay refuses connections with 426. The 3600 s restart period keeps the timed watcher from
// causing the re-exec, so the second ready line comes from the refusal's path into the staged
// 0.42.29.
TEST(SelfUpdate, ARelayThatRefusesThisBuildLeadsIntoTheStagedUpdate) {
  UpdateWorld u;
  // Both checks of the first image (the periodic one and the refusal's) see
  // 0.42.29; the new image sees 0.42.28.
  ASSERT_TRUE(u.relay.control("release latest 0.42.29 0.42.29 0.42.28"));
  ASSERT_TRUE(u.relay.control("refuse 426 too old"));
  auto env = u.env();
  env["TOSK_SELF_RESTART_SECS"] = "3600";
  Process p({u.exe.string(), "run"}, env);
  ASSERT_TRUE(p.wait_for_stdout("tosk daemon ready")) << p.err();
  ASSERT_TRUE(wait_until([&] { return count_of(p.out(), "tosk daemon ready") >= 2; }, 60s)) << p.err();
  EXPECT_NE(p.err().find("relay refused this build; re-execing into the staged update, version=0.42.29"),
            std::string::npos)
      << p.err();
  EXPECT_EQ(digest_of(u.exe), digest_of(u.asset)) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

}  // namespace
}  // namespace tosk_test
