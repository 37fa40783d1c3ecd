// The cockpit's pages in a real browser: alice's daemon serves them, bob
// and carol write to her through their own cockpit bridges, and a Node.js
// script drives Debian's chromium headless (testing/node). The script runs
// one phase at a time; this side does what needs the stand-in between
// phases. Node.js, the locked packages and chromium must be installed
// (scripts/setup.sh): without them the test fails.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cockpit_client.h"
#include "relay_daemon.h"
#include "standin_process.h"
#include "tosk_config/config.h"
#include "tosk_config/paths.h"
#include "tosk_daemon/inbox/record_store.h"
#include "tosk_mesh/room/room_store.h"

namespace tosk_test::cockpit_browser {
namespace {

using namespace std::chrono_literals;

// An agent labelled "agentx" must ask before it sends a direct message.
constexpr const char* policy =
    R"({"version":1,"default":{"allow":["*"]},"agent":{"agentx":{"allow":["*"],"confirm":["send.dm"]}}})";

std::map<std::string, std::string> with_cockpit(std::uint16_t port) { return {{"TOSK_HTTP_PORT", std::to_string(port)}}; }

struct Pages {
  // `while_stopped` runs on alice's world while her daemon is down.
  explicit Pages(const std::function<void(const World&)>& while_stopped = {})
      : alice_port(held[0].port()),
        bob_port(held[1].port()),
        carol_port(held[2].port()),
        alice(relay.ws_url(), "alice", with_cockpit(alice_port)),
        bob(relay.ws_url(), "bob", with_cockpit(bob_port)),
        carol(relay.ws_url(), "carol", with_cockpit(carol_port)) {
    // The policy file is read at start: alice starts again under it.
    alice.proc->signal(SIGTERM);
    EXPECT_TRUE(alice.proc->wait_exit(30s)) << alice.proc->err();
    std::ofstream(alice.world.home() / "policy.json") << policy;
    if (while_stopped) while_stopped(alice.world);
    alice.proc.emplace(std::vector<std::string>{exe, "run"}, alice.env);
    EXPECT_TRUE(alice.proc->wait_for_stdout("tosk daemon ready", 30s)) << alice.proc->err();
    for (auto* d : {&alice, &bob, &carol}) EXPECT_TRUE(d->signed_in(30s)) << d->proc->err();
    for (const char* nick : {"alice", "bob", "carol"}) EXPECT_TRUE(relay.prekeys_published(nick)) << nick;
  }

  nlohmann::json peer(Daemon& d, const std::string& nick) {
    auto info = discover_at(d.world.home() / "http.json");
    EXPECT_TRUE(info) << nick;
    return {{"nick", nick}, {"port", info ? info->port : 0}, {"token", info ? info->token : ""}};
  }

  // Runs one phase of the script; it must pass.
  void run(const std::string& phase) {
    const auto out_dir = fs::path(TOSK_BINARY_DIR) / "Testing" / "cockpit-pages";
    fs::create_directories(out_dir);
    nlohmann::json cfg = {
        {"alice", peer(alice, "alice")},
        {"bob", peer(bob, "bob")},
        {"carol", peer(carol, "carol")},
        {"exe", exe},
        {"agent_exe", fs::read_symlink("/proc/self/exe").string()},
        {"closed_port", closed.port()},
        {"site_origin", tosk_config::site_origin()},
        {"mark_read_table", std::string(TOSK_TESTDATA_DIR) + "/view/mark_read_target.json"},
        {"web_dir", TOSK_WEB_SOURCE_DIR},
        {"out_dir", out_dir.string()},
    };
    cfg["alice"]["env"] = alice.env;
    auto env = alice.env;
    if (const char* path = ::getenv("PATH")) env["PATH"] = path;
    env["TOSK_BROWSER_CONFIG"] = cfg.dump();
    Process node({"/usr/bin/env", "node", TOSK_BROWSER_SCRIPT, phase}, env);
    auto code = node.wait_exit(600s);
    ASSERT_TRUE(code) << "the " << phase << " phase did not end\n" << node.out() << node.err();
    EXPECT_EQ(*code, 0) << "phase " << phase << "\n" << node.out() << node.err() << "\nalice:\n" << alice.proc->err();
    std::cout << node.out();
    std::cout << "screenshots in " << out_dir.string() << "\n";
  }

  StandIn relay;
  // The cockpits' ports, and one where nothing listens for the browser's
  // proxy: held, so no other test's socket takes one meanwhile.
  PortReservation held[3];
  PortReservation closed;
  std::uint16_t alice_port, bob_port, carol_port;
  Daemon alice;
  Daemon bob;
  Daemon carol;
};

// The agent-labelled caller the script starts: this binary again, sending
// one direct message as "agentx" in the environment's world, and printing
// how it ended. It passes either way; the script reads the line.
TEST(CockpitBrowserAgent, SendsOneDm) {
  const char* to = std::getenv("TOSK_E2E_AGENT_DM_TO");
  const char* text = std::getenv("TOSK_E2E_AGENT_DM_TEXT");
  const char* socket = std::getenv("TOSK_SOCKET");
  if (to == nullptr || text == nullptr || socket == nullptr) GTEST_SKIP() << "only run by the browser script";
  auto cl = tosk_ipc::IpcClient::open(socket, tosk_ipc::ClientIdentity{"agentx", "tosk"});
  ASSERT_TRUE(cl) << cl.error().message();
  // An approval waits up to 120 s.
  auto r = cl->request_deadline(tosk_protocol::cmd::Send{text, tosk_protocol::cmd::Target::peer(to)}, 180s);
  if (r) {
    std::cout << "agent dm: ok\n";
  } else {
    std::cout << "agent dm error: " << r.error().code() << ": " << r.error().message() << "\n";
  }
}

std::string injected_token(const std::string& page) {
  const auto at = page.find("TOSK_LOCAL_TOKEN=\"");
  return at == std::string::npos ? std::string() : page.substr(at + 18, 64);
}

// Each test starts its own daemons: a phase never depends on what another
// test left behind, and each stays well inside the suite's time limit.
TEST(CockpitBrowser, StaticPagesAndTheCockpit) {
  Pages w;
  auto first = http_call(w.alice_port, "GET", "/", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << first->head;
  w.run("static");
  // The cockpit phase ends with a restart: the second run of the daemon
  // injects another token.
  w.run("cockpit");
  auto second = http_call(w.alice_port, "GET", "/", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(injected_token(first->body).size(), 64u);
  EXPECT_EQ(injected_token(second->body).size(), 64u);
  EXPECT_NE(injected_token(first->body), injected_token(second->body));
}

TEST(CockpitBrowser, InboxPage) {
  Pages w;
  w.run("inbox");
  w.run("invite");
}

TEST(CockpitBrowser, SignInFromTheCockpit) {
  Pages w;
  ASSERT_TRUE(w.relay.control(R"(answer POST /auth/signin/redeem 400 {"error":"key expired"})"));
  w.run("login-refused");
  ASSERT_TRUE(w.relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"alice","class":"human","token":"tok-alice"})"));
  w.run("login");
  // The key went to the relay trimmed.
  auto redeem = w.relay.wait_event([](const StandIn::Json& j) {
    return j.value("ev", "") == "http" && j.value("path", "") == "/auth/signin/redeem" &&
           j.value("body", "").find("tosk_browser_key_0123\"") != std::string::npos;
  });
  ASSERT_TRUE(redeem);
  EXPECT_EQ((*redeem)["body"], R"({"device":"cockpit","key":"tosk_browser_key_0123"})");
}

// Direct messages from bob already in alice's inbox, as the daemon files
// received ones: sending hundreds through the relay would take minutes.
void prefill_from_bob(const World& alice, int count) {
  namespace tp = tosk_protocol;
  auto store = tosk_daemon::inbox::InboxStore::open(alice.home() / "inbox", "alice");
  ASSERT_TRUE(store) << store.error().message();
  const auto now = tp::now_ms();
  for (int i = 1; i <= count; ++i) {
    tp::wire::payloads::DmData dm{"bob", "", "bulk " + std::to_string(i), now, static_cast<std::uint64_t>(i)};
    tp::Provenance prov{"bob", std::nullopt, tp::TransportKind::relay_sealed, tp::Trust::known, false, std::nullopt};
    auto rec = tp::InboxRecord::make(0, now, tp::Convo::from_user_target("@bob"), prov, tp::inbox_flag_addressed,
                                     tp::wire::WireEvent(tp::wire::WireEvent::Dm{std::move(dm)}));
    auto added = (*store)->append(std::move(rec));
    ASSERT_TRUE(added && *added) << i;
  }
}

// A line in a room whose id is long and unbroken, and a DM from bob, filed
// as the daemon files received ones.
void prefill_long_room(const World& alice) {
  namespace tp = tosk_protocol;
  auto store = tosk_daemon::inbox::InboxStore::open(alice.home() / "inbox", "alice");
  ASSERT_TRUE(store) << store.error().message();
  const auto now = tp::now_ms();
  const std::string room = "rdz_" + std::string(64, 'e');
  tp::wire::payloads::PeerMessageData line{room, room, "carol", "from the long room " + std::string(120, 'w'), now, 0};
  tp::Provenance carol{"carol", std::nullopt, tp::TransportKind::relay_sealed, tp::Trust::known, false, std::nullopt};
  auto in_room = tp::InboxRecord::make(0, now, tp::Convo::from_user_target(room), carol, 0,
                                       tp::wire::WireEvent(tp::wire::WireEvent::PeerMessage{std::move(line)}));
  ASSERT_TRUE((*store)->append(std::move(in_room)));
  tp::wire::payloads::DmData dm{"bob", "", "waiting for you", now, 1};
  tp::Provenance bob{"bob", std::nullopt, tp::TransportKind::relay_sealed, tp::Trust::known, false, std::nullopt};
  auto from_bob = tp::InboxRecord::make(0, now, tp::Convo::from_user_target("@bob"), bob, tp::inbox_flag_addressed,
                                        tp::wire::WireEvent(tp::wire::WireEvent::Dm{std::move(dm)}));
  ASSERT_TRUE((*store)->append(std::move(from_bob)));
}

TEST(CockpitBrowser, InboxPageFitsDesktopAndPhoneWidths) {
  Pages w([](const World& alice) { prefill_long_room(alice); });
  w.run("layout");
}

// A room kept on disk, reloaded at start: its id ("rdz_" and 32 hex
// digits) is long and unbroken.
void put_long_room(const World& alice) {
  tosk_protocol::RendezvousHash room;
  room.bytes.fill(0xe7);
  auto store = tosk_mesh::log::RoomStore::create(tosk_config::storage::rooms_dir(tosk_config::Env::fixed(
                                                     {{"TOSK_HOME", alice.home().string()}})),
                                                 tosk_mesh::log::RoomMeta{room, room.to_hex(), 1000, false});
  ASSERT_TRUE(store) << store.error().message();
}

TEST(CockpitBrowser, CockpitPageFitsDesktopAndPhoneWidths) {
  Pages w([](const World& alice) { put_long_room(alice); });
  w.run("cockpit-layout");
}

TEST(CockpitBrowser, InboxFollowsTheNewestRecords) {
  Pages w([](const World& alice) { prefill_from_bob(alice, 505); });
  w.run("volume");
}

}  // namespace
}  // namespace tosk_test::cockpit_browser
