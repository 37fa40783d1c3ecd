// The local verbs through real `tosk` processes in temporary worlds: sign-in
// with a pasted key against the stand-in relay's redeem route (the daemon
// started on the way, the key kept out of every output, log and argument
// list), the instructions, logout, the foreground daemon, the cockpit
// lookup, completion scripts loaded by real shells, and the agent-guide
// sync.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cockpit_client.h"
#include "daemon_process.h"
#include "file_text.h"
#include "spawned_daemons.h"
#include "standin_process.h"

namespace tosk_test::local_verbs_e2e {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Each test pastes "tosk_" followed by one of these hex strings, then searches stdout, stderr, the
// daemon log and /proc cmdlines for the bare hex, so any hit means the pasted key leaked there.
const std::string hex_a = "3f9c0b1e7a2d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string hex_b = "c0ffee00d15ea5e5b01dface0ddba11ca75ca1ab1e5eed5a1ad5adf00d5a1e17";
// The success line the client prints, with a UTF-8 check mark, for the nick "n" that the relay's
// redeem answer hands back.
const std::string signed_in = "\xE2\x9C\x93 signed in as n (identity)";

// Spawning allowed, the stand-in as relay over plain ws.
Env relay_world_env(const World& w, const StandIn& relay) {
  // Starts from the world's own environment; erasing TOSK_NO_SPAWN lets the client start a daemon
  // itself, which the sign-in tests need.
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  env["TOSK_SERVER"] = relay.ws_url();
  // The relay URL is plain ws, so insecure transport is switched on with it.
  env["TOSK_INSECURE_TRANSPORT"] = "1";
  env["TZ"] = "UTC";
  return env;
}

// The tests take the mere existence of this file as proof that some daemon ran in the world.
fs::path daemon_log(const World& w) { return w.home() / "cache" / "daemon.log"; }

// `text` read by python3's json module and written back compact with
// sorted keys, as nlohmann's `dump` writes; empty when it does not parse.
std::string py_json(const World& w, const std::string& text) {
  // The text reaches python through a file named in argv[1], not through an argument, so its size
  // and quoting do not matter.
  const fs::path file = w.root() / "py-json-in";
  std::ofstream(file) << text;
  // ensure_ascii=False keeps non-ASCII text as UTF-8, and the separators give compact output, so
  // the result can be compared byte for byte with nlohmann's dump.
  Process p({"/usr/bin/python3", "-c",
             "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), sort_keys=True, "
             "ensure_ascii=False, separators=(',', ':')))",
             file.string()},
            {{"PATH", "/usr/bin:/bin"}});
  const auto code = p.wait_exit(30s);
  // A timeout or a non-zero exit both give the empty string, which never equals an expected dump
  // ending in "\n", so unparseable output shows up as a mismatch.
  return code == 0 ? p.out() : std::string();
}

// Waits up to 20 s for the nth (zero-based) identify envelope carrying `token`. Because &&
// short-circuits, `seen` only advances on matching envelopes: with nth=1 the first match makes
// 0==1 false and bumps seen to 1, and the second match is accepted.
bool identify_with(StandIn& relay, const std::string& token, std::size_t nth = 0) {
  std::size_t seen = 0;
  return bool(relay.wait_event(
      [&](const StandIn::Json& j) {
        return j.value("ev", "") == "envelope" && j.value("kind", "") == "identify" &&
               j["fields"].value("token", "") == token && seen++ == nth;
      },
      20s));
}

// The kernel's view of the process's current argument list, NUL-separated; the tests read it to
// see whether the pasted key is still there.
std::string cmdline_of(pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/cmdline"); }

// Without a key, login only prints instructions: the same lines in text and in JSON, exit 0, and
// no daemon is started even though spawning is allowed.
TEST(SignInE2E, LoginWithoutAKeyPrintsTheStepsAndStartsNothing) {
  World w;
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  // The site of the relay this world uses (TOSK_SERVER), not the built-in one.
  const std::vector<std::string> steps{
      "to sign this machine in:",
      "  1. open https://127.0.0.1:9 and sign in",
      "  2. pick the nick this machine should use",
      "  3. choose \"sign in a device\" and copy the key it shows once",
      "  4. run: tosk <key>",
      "",
      "the key works once and expires in 15 minutes; mint another for another machine."};
  std::string human;
  // The text form is every step followed by a newline, the blank line included.
  for (const auto& s : steps) human += s + "\n";
  const auto plain = run_tosk(env, {"login"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, human);
  const auto json = run_tosk(env, {"-o", "json", "login"});
  EXPECT_EQ(json.code, 0) << json.err;
  nlohmann::json want{{"lines", steps}, {"ok", true}};
  // Both sides go through the same normalisation, so key order and spacing in the client's JSON do
  // not matter.
  EXPECT_EQ(py_json(w, json.out), want.dump() + "\n");
  // No socket and no daemon log: nothing was spawned.
  EXPECT_FALSE(fs::exists(w.socket()));
  EXPECT_FALSE(fs::exists(daemon_log(w)));
}

TEST(SignInE2E, PastedKeyStartsTheDaemonSignsInAndLogoutForgetsIt) {
  StandIn relay;
  World w;
  const StopsDaemons cleanup(w.socket());
  // Every redeem is answered with nick "n" and token "tok-n", so both pasted keys below sign in as
  // the same nick.
  ASSERT_TRUE(relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"n","token":"tok-n"})"));
  auto env = relay_world_env(w, relay);
  // Trace is the most verbose level, so the later check that the log holds no key covers as much
  // logging as possible.
  env["TOSK_LOG"] = "trace";

  // A lone "tosk_<hex>" word is the shorthand form of login with a key.
  const auto first = run_tosk(env, {"tosk_" + hex_a});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, signed_in + "\n");
  // The socket shows that the client started the daemon. The identify with "tok-n" shows that the
  // daemon used the redeemed token.
  EXPECT_TRUE(fs::exists(w.socket()));
  EXPECT_TRUE(identify_with(relay, "tok-n"));

  const auto second = run_tosk(env, {"-o", "json", "login", "tosk_" + hex_b});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(py_json(w, second.out), nlohmann::json({{"lines", nlohmann::json::array({signed_in})}, {"ok", true}}).dump() + "\n");

  // The relay got each key; nothing of ours shows one.
  auto body = relay.wait_event([](const StandIn::Json& j) { return j.value("path", "") == "/auth/signin/redeem"; });
  ASSERT_TRUE(body);
  EXPECT_NE((*body)["body"].get<std::string>().find(hex_a), std::string::npos);
  const std::string log = read_text(daemon_log(w));
  EXPECT_NE(log.find("tosk daemon ready"), std::string::npos);
  // Neither key may appear in either run's stdout or stderr, or in the daemon log.
  for (const auto& hex : {hex_a, hex_b}) {
    for (const auto* text : {&first.out, &first.err, &second.out, &second.err, &log}) {
      EXPECT_EQ(text->find(hex), std::string::npos) << *text;
    }
  }

  // Remembering the login is on by default.
  ASSERT_TRUE(fs::exists(w.home() / "credentials.dat"));
  // Logout deletes the remembered credentials file.
  const auto out = run_tosk(env, {"logout"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "signed out\n");
  EXPECT_FALSE(fs::exists(w.home() / "credentials.dat"));
}

// The relay never confirms the identify, so each login waits until its own timeout.
TEST(SignInE2E, AnUnconfirmedSignInTimesOutWithTheKeyGoneFromItsArguments) {
  StandIn relay;
  World w;
  ASSERT_TRUE(relay.control(R"(answer POST /auth/signin/redeem 200 {"nick":"n","token":"tok-n"})"));
  // "ignore identify" makes the relay leave identify envelopes unanswered.
  ASSERT_TRUE(relay.control("ignore identify"));
  auto env = relay_world_env(w, relay);
  // Quiet about the plaintext relay: standard error is the error alone.
  env["TOSK_LOG"] = "error";
  // A foreground daemon is started first, so both clients below hand their logins to this one
  // daemon.
  Process d({exe, "run"}, env);
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();

  const auto start = std::chrono::steady_clock::now();
  // Both logins run at once and are not waited for yet; one uses the shorthand, the other the
  // login verb.
  Process shorthand({exe, "tosk_" + hex_a}, env);
  Process login({exe, "login", "tosk_" + hex_b}, env);
  // Both have handed their login to the daemon and wait for the verdict.
  ASSERT_TRUE(identify_with(relay, "tok-n", 0));
  ASSERT_TRUE(identify_with(relay, "tok-n", 1));
  const std::string shorthand_args = cmdline_of(shorthand.pid());
  const std::string login_args = cmdline_of(login.pid());
  // "login" still showing means the process is alive, so the checks below read a live argument
  // list rather than the empty result of a process that has already exited.
  EXPECT_NE(login_args.find("login"), std::string::npos) << "still running";
  EXPECT_EQ(shorthand_args.find(hex_a), std::string::npos);
  EXPECT_EQ(login_args.find(hex_b), std::string::npos);

  // Each login ends with exit 1 and the timeout message, prints nothing on stdout, and gets up to
  // 40 s.
  for (auto* p : {&shorthand, &login}) {
    EXPECT_EQ(p->wait_exit(40s), 1);
    EXPECT_EQ(p->err(), "Error: timed out waiting for the relay to confirm the sign-in\n");
    EXPECT_EQ(p->out(), "");
  }
  // The wait measured from their start is at least 15 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// A 400 from redeem turns its "error" field into the message ("Error: x"). For both the shorthand
// and the login verb, the refusal comes before any daemon: no socket and no log.
TEST(SignInE2E, ARefusedKeyReachesNoDaemon) {
  StandIn relay;
  World w;
  const StopsDaemons cleanup(w.socket());
  ASSERT_TRUE(relay.control(R"(answer POST /auth/signin/redeem 400 {"error":"x"})"));
  auto env = relay_world_env(w, relay);
  env["TOSK_LOG"] = "error";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"tosk_" + hex_a},
                                                std::vector<std::string>{"login", "tosk_" + hex_b}}) {
    const auto r = run_tosk(env, words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: x\n");
  }
  EXPECT_FALSE(fs::exists(w.socket()));
  EXPECT_FALSE(fs::exists(daemon_log(w)));
}

// A daemon started with "-o json run" holds the socket; a second daemon in the same world is
// refused with exit 1 and the socket path. Once the first gets SIGTERM it exits 0.
TEST(ForegroundDaemonE2E, JsonAcknowledgesAndASecondDaemonIsRefused) {
  World w;
  Process first({exe, "-o", "json", "run"}, w.env());
  ASSERT_TRUE(first.wait_for_stdout("tosk daemon ready")) << first.err();
  const auto second = run_tosk(w.env(), {"daemon"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("Error: another tosk daemon is already running on " + w.socket().string()),
            std::string::npos)
      << second.err;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  const std::string ready = "tosk daemon ready (socket: " + w.socket().string() + ", relay: wss://127.0.0.1:9/ws)\n";
  // rfind with position 0 is a prefix test: stdout must start with the human ready line.
  ASSERT_EQ(first.out().rfind(ready, 0), 0u) << first.out();
  // Whatever follows the ready line must be exactly the JSON acknowledgement.
  EXPECT_EQ(py_json(w, first.out().substr(ready.size())), "{\"ok\":true}\n");
}

TEST(WebE2E, FindsTheCockpitOfARunningDaemon) {
  World w;
  Process d({exe, "run"}, w.env());
  ASSERT_TRUE(d.wait_for_stdout("tosk daemon ready")) << d.err();
  // The test writes the discovery file itself once the daemon is ready, so `tosk web` reads port
  // 4567 from it.
  std::ofstream(w.home() / "http.json") << R"({"port":4567,"token":"tok"})";
  auto env = w.env();
  // No browser opener to be found.
  fs::create_directories(w.root() / "empty-bin");
  // With PATH pointing only at an empty directory, web prints the address and the advice to open
  // it, and nothing goes to stderr.
  env["PATH"] = (w.root() / "empty-bin").string();
  const auto r = run_tosk(env, {"web"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cockpit: http://127.0.0.1:4567/\nopen that address in your browser\n");
  EXPECT_EQ(r.err, "");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

// Spawning is allowed and there is no cockpit file. Web starts a daemon, waits at least 5 s for
// the discovery file, then fails with the advice message. StopsDaemons stops the spawned daemon
// afterwards.
TEST(WebE2E, NoCockpitStartsTheDaemonAndFailsAfterFiveSeconds) {
  World w;
  const StopsDaemons cleanup(w.socket());
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_tosk(env, {"web"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the daemon has no web cockpit at " + (w.home() / "http.json").string() +
                       " \xE2\x80\x94 it may predate `tosk web` (try `tosk shutdown` then `tosk web`), or the cockpit "
                       "is disabled (TOSK_HTTP_PORT=0) or its port was taken\n");
  EXPECT_GE(took, 5s);
  // The socket left behind shows that the failing web call did start a daemon.
  EXPECT_TRUE(fs::exists(w.socket())) << "a daemon was started";
}

// What holding a port rests on: no other socket is given it, yet a cockpit
// (SO_REUSEADDR, then listen) takes it, and until then nothing answers there.
TEST(PortReservation, NoOtherSocketGetsTheHeldPortButACockpitCan) {
  const PortReservation held;
  ASSERT_NE(held.port(), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(held.port());
  const auto* addr = reinterpret_cast<const sockaddr*>(&a);
  // Returns a socket bound to the held port, or -1. With `reuse` it sets SO_REUSEADDR before
  // binding and also must listen, as a cockpit does.
  const auto bound = [&](bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, addr, sizeof a) != 0 || (reuse && ::listen(fd, 1) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // An ordinary bind must fail while the reservation exists.
  const int plain = bound(false);
  EXPECT_EQ(plain, -1) << "a plain bind took the held port";
  // A connect must fail too: the reservation itself does not listen.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::connect(probe, addr, sizeof a), 0) << "something answered on the held port";
  ::close(probe);
  // SO_REUSEADDR plus listen gets the port despite the reservation.
  const int cockpit = bound(true);
  EXPECT_GE(cockpit, 0) << std::strerror(errno);
  // Once a listener holds the port, a second SO_REUSEADDR listener is refused.
  const int second = bound(true);
  EXPECT_EQ(second, -1) << "a second listener took a port the first one holds";
  // Only sockets that were opened are closed; -1 entries are skipped.
  for (const int fd : {plain, cockpit, second}) {
    if (fd >= 0) ::close(fd);
  }
}

// Two users on one machine: the first one's daemon has the cockpit port,
// so the second one's `tosk web` says the port was taken and how to choose
// another, and that advice gives it a cockpit.
TEST(WebE2E, ASecondUsersDaemonIsToldItsPortWasTakenAndHowToChooseAnother) {
  // Held from here on: no other test can take either port meanwhile.
  const PortReservation held;
  // A second reserved port for the retry at the end of the test.
  const PortReservation other_held;
  const std::uint16_t port = held.port();
  World first;
  auto first_env = first.env();
  // The first world's daemon is told to put its cockpit on the held port.
  first_env["TOSK_HTTP_PORT"] = std::to_string(port);
  Process holder({exe, "run"}, first_env);
  ASSERT_TRUE(holder.wait_for_stdout("tosk daemon ready")) << holder.err();
  // discover_at succeeding on the first world's file shows that its cockpit is up on that port.
  ASSERT_TRUE(discover_at(first.home() / "http.json")) << holder.err();

  World second;
  const StopsDaemons cleanup(second.socket());
  auto env = second.env();
  env.erase("TOSK_NO_SPAWN");
  // The second world asks for the same port, so its spawned daemon cannot get it.
  env["TOSK_HTTP_PORT"] = std::to_string(port);
  // No browser opener to be found.
  fs::create_directories(second.root() / "empty-bin");
  env["PATH"] = (second.root() / "empty-bin").string();
  auto r = run_tosk(env, {"web"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The advice proposes the next port up: with port 40000 it says "TOSK_HTTP_PORT=40001 tosk web".
  EXPECT_EQ(r.err, "Error: the daemon has no web cockpit: its port " + std::to_string(port) +
                       " was taken by another program (another user's tosk daemon, perhaps) \xE2\x80\x94 choose "
                       "another port with TOSK_HTTP_PORT: `tosk shutdown`, then `TOSK_HTTP_PORT=" +
                       std::to_string(port + 1) + " tosk web` (keep TOSK_HTTP_PORT set wherever the daemon starts)\n");

  // Shutdown stops the second daemon. Waiting for its socket to vanish lets the next web call
  // start a fresh daemon that reads the new TOSK_HTTP_PORT.
  r = run_tosk(env, {"shutdown"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(wait_gone(second.socket(), 30s));
  EXPECT_FALSE(fs::exists(second.home() / "http.json")) << "the reason goes with the daemon";
  // The retry uses the second reserved port, not the suggested port+1, which nothing here holds.
  const std::uint16_t other = other_held.port();
  env["TOSK_HTTP_PORT"] = std::to_string(other);
  r = run_tosk(env, {"web"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cockpit: http://127.0.0.1:" + std::to_string(other) + "/\nopen that address in your browser\n");
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait_exit(), 0);
}

// Loads `script` in `shell` and prints what the shell registered for `tosk`.
std::string loaded(const World& w, const std::string& shell, const fs::path& script) {
  // Builds one shell command that loads the script with no user configuration and prints the
  // registration for `tosk`; each branch targets one shell name.
  const std::string f = script.string();
  std::string code;
  // `complete -p tosk` prints the bash registration line.
  if (shell == "bash") code = "bash --norc --noprofile -c \"source '" + f + "' && complete -p tosk\"";
  if (shell == "zsh") {
    // zsh -f skips rc files; compinit -u -D initialises completion without the insecure-directory
    // check or a dump file; `$_comps[tosk]` is the function bound to tosk, escaped so the outer sh
    // leaves it alone.
    code = "zsh -f -c \"autoload -U compinit; compinit -u -D; source '" + f + "'; print -r -- \\$_comps[tosk]\"";
  }
  // fish prints candidates for the partial word "complet", and the expected answer is
  // "completions".
  if (shell == "fish") code = "fish --no-config -c \"source '" + f + "'; complete -C 'tosk complet'\"";
  // The completer table exists only in an interactive elvish.
  const fs::path out = w.root() / "elvish-out";
  if (shell == "elvish") {
    // The lines are fed to elvish on stdin under `script`, which gives it a terminal so it runs
    // interactively. The has-key result goes to a file because the session's output is sent to
    // /dev/null.
    code = "printf '%s\\n' \"eval (slurp < '" + f + "')\" \"echo (has-key \\$edit:completion:arg-completer tosk) > '" +
           out.string() + "'\" exit | script -qec 'elvish -norc' /dev/null > /dev/null";
  }
  // timeout bounds every shell at 30 s. HOME is the world root so no real user configuration is
  // read, and TERM gives the interactive elvish a terminal type.
  Process p({"/bin/sh", "-c", "timeout 30 " + code}, {{"PATH", "/usr/bin:/bin"}, {"HOME", w.root().string()},
                                                      {"TERM", "xterm"}});
  const auto status = p.wait_exit(40s);
  EXPECT_EQ(status, 0) << shell << "\n" << p.err();
  return shell == "elvish" ? read_text(out) : p.out();
}

TEST(CompletionsE2E, ScriptsLoadInRealShellsAlsoThroughARenamedLink) {
  World w;
  auto env = w.env();
  env.erase("TOSK_NO_SPAWN");
  // A symlink under another name runs the same binary; its scripts must match those from the
  // direct call, so they do not depend on the program name.
  const fs::path tt = w.root() / "tt";
  fs::create_symlink(exe, tt);
  const std::pair<std::string, std::string> shells[] = {
      {"bash", "complete -o bashdefault -o default -F _tosk tosk\n"},
      {"zsh", "_tosk\n"},
      {"fish", "completions\n"},
      {"elvish", "$true\n"},
  };
  for (const auto& [shell, registered] : shells) {
    SCOPED_TRACE(shell);
    const auto direct = run_tosk(env, {"completions", shell});
    ASSERT_EQ(direct.code, 0) << direct.err;
    const auto linked = run_tosk(env, {"completions", shell}, tt.string());
    EXPECT_EQ(linked.out, direct.out);
    // The output format flags leave the script text unchanged.
    for (const auto* format : {"json", "binary"}) {
      EXPECT_EQ(run_tosk(env, {"-o", format, "completions", shell}).out, direct.out);
    }
    const fs::path script = w.root() / ("script." + shell);
    std::ofstream(script) << linked.out;
    EXPECT_EQ(loaded(w, shell, script), registered);
  }
  // Shell names are case-sensitive: "Zsh" is a usage error (exit 2). No completions run starts a
  // daemon.
  const auto bad = run_tosk(env, {"completions", "Zsh"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_FALSE(fs::exists(w.socket()));
  EXPECT_FALSE(fs::exists(daemon_log(w)));
}

TEST(SyncAgentsE2E, ReportsEachFolderTheSyncWrote) {
  World w;
  // With no agent host present, sync reports that it has nothing to do and exits 0.
  const auto none = run_tosk(w.env(), {"sync-agents"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "no agent hosts detected \xE2\x80\x94 nothing to sync\n");

  // Agent events are off by default: the guide and manifest, no hooks.
  fs::create_directories(w.root() / ".claude");
  const fs::path dest = w.root() / ".claude/skills/tosk";
  // Running twice checks that a sync over an existing copy reports the same folder and leaves the
  // same files.
  for (int round = 0; round < 2; ++round) {
    const auto r = run_tosk(w.env(), {"sync-agents"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "synced claude \xE2\x86\x92 " + dest.string() + "\n") << "round " << round;
    EXPECT_TRUE(fs::is_regular_file(dest / "SKILL.md"));
    EXPECT_TRUE(fs::is_regular_file(dest / ".claude-plugin/plugin.json"));
    EXPECT_FALSE(fs::exists(dest / "hooks"));
  }
  // sync-agents works without a daemon.
  EXPECT_FALSE(fs::exists(w.socket()));
}

}  // namespace
}  // namespace tosk_test::local_verbs_e2e
