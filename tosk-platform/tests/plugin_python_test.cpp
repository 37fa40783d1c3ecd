// The Hermes plugin modules run under python3 with a stub host object and a
// stub `tosk` on PATH.
#include <gtest/gtest.h>

#include <fstream>

#include "python_run.h"
#include "tosk_config/testing/temp_home.h"
#include "tosk_platform/plugin.h"

namespace tosk_platform::plugin {
namespace {

using tosk_config::testing::TempHome;

// `tosk events` prints three event lines (one blank between) and then
// waits; STUB_IGNORE_TERM makes it ignore SIGTERM. `tosk quiet` prints
// nothing, `tosk fail` exits 3, anything else echoes its arguments.
constexpr std::string_view stub_tosk = R"SH(#!/bin/sh
case "$1" in
  events)
    echo "$$" >> "$STUB_DIR/starts"
    echo "no_spawn=$TOSK_NO_SPAWN" >> "$STUB_DIR/env"
    # Ignore TERM before the lines go out: the host may end the session
    # as soon as it has read them.
    [ -n "$STUB_IGNORE_TERM" ] && trap '' TERM
    printf '[system] x\n\n[bbs #4] y\n[dm @bob] [system] z\n'
    exec sleep 60 ;;
  quiet) exit 0 ;;
  fail) exit 3 ;;
  *) for a in "$@"; do echo "<$a>"; done ;;
esac
)SH";

// The Python harness takes the installed plugins folder as argv[1], put first on sys.path so
// `tosk` imports from it, and a mode as argv[2]. Host keeps the registered command and session
// hooks and takes one mapping per message, while PairHost takes role and text. pump starts a
// session and waits for three messages, because the stub's blank line yields none. It then checks
// that a second start launches no second tail and that the tail saw TOSK_NO_SPAWN=1 before ending
// the session. The script prints "ok" only if every assertion holds.
constexpr std::string_view harness = R"PY(
import asyncio, os, sys, time
sys.path.insert(0, sys.argv[1])
import tosk
from tosk import lifecycle
mode = sys.argv[2]
stub_dir = os.environ.get("STUB_DIR", "")

class Host:
    """Takes only a mapping, as some hosts do."""
    def __init__(self):
        self.messages, self.commands, self.start, self.end = [], {}, None, None
    def register_command(self, name, fn): self.commands[name] = fn
    def on_session_start(self, fn): self.start = fn
    def on_session_end(self, fn): self.end = fn
    def inject_message(self, message): self.messages.append(message)

class PairHost(Host):
    def inject_message(self, role, text): self.messages.append((role, text))

async def until(pred, limit=10.0):
    deadline = time.monotonic() + limit
    while not pred():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.02)

def lines(name):
    try:
        return open(os.path.join(stub_dir, name)).read().split()
    except FileNotFoundError:
        return []

async def pump(host_class):
    host = host_class()
    tosk.register(host)
    await host.start()
    await until(lambda: len(host.messages) == 3)
    await host.start()  # a second session start starts nothing new
    await asyncio.sleep(0.3)
    assert len(lines("starts")) == 1, lines("starts")
    assert lines("env") == ["no_spawn=1"], lines("env")
    await host.end()
    return host.messages

async def main():
    if mode == "mapping":
        got = await pump(Host)
        assert got == [{"role": "user", "content": "[system] x"}, {"role": "user", "content": "[bbs #4] y"},
                       {"role": "user", "content": "[dm @bob] [system] z"}], got
    elif mode == "pair":
        got = await pump(PairHost)
        assert got == [("user", "[system] x"), ("user", "[bbs #4] y"), ("user", "[dm @bob] [system] z")], got
    elif mode == "missing":
        host = PairHost()
        tosk.register(host)
        await host.start()
        assert len(host.messages) == 1, host.messages
        role, text = host.messages[0]
        assert role == "system" and lifecycle.INSTALL_PAGE in text, host.messages
        await host.end()
    elif mode == "stubborn":
        host = PairHost()
        tosk.register(host)
        await host.start()
        await until(lambda: len(host.messages) == 3)
        pid = int(lines("starts")[0])
        began = time.monotonic()
        await host.end()
        took = time.monotonic() - began
        assert took >= 0.9, took
        try:
            os.kill(pid, 0)
            alive = open(f"/proc/{pid}/stat").read().split()[2] != "Z"
        except ProcessLookupError:
            alive = False
        assert not alive, "the tail still runs"
    elif mode == "command":
        host = Host()
        tosk.register(host)
        run = host.commands["tosk"]
        assert run("quiet") == "(no output)", run("quiet")
        assert run("fail") == "tosk exited with status 3", run("fail")
        assert run("say 'hello world' \"a  b\" c\\ d") == "<say>\n<hello world>\n<a  b>\n<c d>", run("say 'x y'")
        assert run("say 'open").startswith("invalid arguments: "), run("say 'open")
    print("ok")

asyncio.run(main())
)PY";

// Each test gets a home where the hermes plugin is installed with events on and a stub `tosk` is
// placed in its own bin folder.
class PluginPython : public ::testing::Test {
 protected:
  // Creating .hermes makes the host present, and installing with events on writes the Python
  // modules under .hermes/plugins that the harness imports. The stub gets mode 0755 so the shell
  // can run it through PATH.
  void SetUp() override {
    fs::create_directories(home.root() / ".hermes");
    ASSERT_TRUE(HOSTS[0].install(true, home.env()));
    fs::create_directories(bin);
    std::ofstream(bin / "tosk") << stub_tosk;
    fs::permissions(bin / "tosk", fs::perms(0755));
  }

  // The env string is a space-separated set of NAME=value settings for run_python. The path and
  // home are shell-quoted, while extra_env is appended as given. PYTHONDONTWRITEBYTECODE stops
  // Python from writing bytecode files into the home.
  testing::PyRun run(const std::string& mode, const std::string& path, const std::string& extra_env = "") {
    const std::string env = "PATH=" + testing::shell_quote(path) + " STUB_DIR=" +
                            testing::shell_quote(home.root().string()) + " PYTHONDONTWRITEBYTECODE=1 " + extra_env;
    return testing::run_python(home.root(), "harness.py", std::string(harness),
                               {(home.root() / ".hermes/plugins").string(), mode}, env);
  }

  // home is declared before bin, and members are initialized in declaration order, so home.root()
  // already exists when bin is built.
  TempHome home;
  fs::path bin = home.root() / "bin";
};

TEST_F(PluginPython, EveryEventLineArrivesAsUser) {
  for (const char* mode : {"mapping", "pair"}) {
    // The stub appends to these files, so they are cleared between modes; otherwise the second
    // mode would see two start lines and fail its one-start check.
    fs::remove(home.root() / "starts");
    fs::remove(home.root() / "env");
    // The stub's folder comes first, and the system folders still supply sh and sleep.
    auto r = run(mode, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 0) << mode << "\n" << r.out;
    EXPECT_EQ(r.out, "ok\n") << mode;
  }
}

TEST_F(PluginPython, MissingToskGivesOneSystemLine) {
  // PATH names a folder that is never created, so no `tosk` is found and the harness expects one
  // system message pointing to the install page.
  auto r = run("missing", (home.root() / "empty").string());
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(PluginPython, SessionEndKillsATailThatIgnoresSigterm) {
  // With STUB_IGNORE_TERM the stub traps TERM, so ending the session has to go beyond SIGTERM. The
  // harness requires the end to take at least 0.9 s and the tail to be gone or a zombie
  // afterwards.
  auto r = run("stubborn", bin.string() + ":/usr/bin:/bin", "STUB_IGNORE_TERM=1");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(PluginPython, SlashCommand) {
  // The command mode checks the empty-output and exit-status messages, the shell-style splitting
  // of quotes and backslashes, and the error for an unclosed quote.
  auto r = run("command", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace tosk_platform::plugin
