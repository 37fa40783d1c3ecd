/*
 * Tests for the policy engine. They cover how it loads a policy file and falls back to the
 * built-in defaults when the file is missing, malformed, unreadable or too big, logging exactly
 * one line in each of these cases. They also check how it decides on a caller's capability and how
 * it words refusals. Log output goes through a test sink into a vector guarded by a mutex. Each
 * fixture test gets a fresh temporary folder. `peek` only decides, while `check` decides and also
 * counts the use in a rate window kept per label and capability. `rate::counted` is then tested on
 * its own as a table of window transitions.
 */
#include "tosk_daemon/policy/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tosk_protocol/log.h"

namespace tosk_policy::decide {
// Lets gtest print a Decision in failure messages through `describe`, instead of dumping raw
// bytes.
void PrintTo(const Decision& d, std::ostream* os) { *os << describe(d); }
}  // namespace tosk_policy::decide

namespace tosk_daemon::policy {
namespace {

namespace fs = std::filesystem;
using caller::CallerCtx;
using tosk_policy::decide::Allow;
using tosk_policy::decide::Confirm;
using tosk_policy::decide::Deny;
using tosk_policy::decide::RateLimited;
using tosk_policy::policy::PolicySet;

// Captured log lines; each test runs in a process of its own.
std::mutex log_mu;
// Shared between the sink and the tests. The racing test logs from several threads, so every read
// and write takes `log_mu`.
std::vector<std::string> log_lines;
// Installed as the log sink in SetUp. It copies each line under the lock, so the caller's view can
// go out of scope as soon as this returns.
void capture(std::string_view line) {
  std::lock_guard lock(log_mu);
  log_lines.emplace_back(line);
}

class PolicyEngineTest : public ::testing::Test {
 protected:
  // The sink is installed before clearing so that nothing logged by earlier tests stays counted.
  // `mkdtemp` rewrites the XXXXXX in place, which is why it gets the string's mutable buffer and
  // `tmpl` then holds the real folder name.
  void SetUp() override {
    tosk_protocol::log::set_sink_for_tests(&capture);
    std::lock_guard lock(log_mu);
    log_lines.clear();
    std::string tmpl = (fs::temp_directory_path() / "tosk-policy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Uses the error_code overload so a failed cleanup never throws out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Always writes the same name, so each call replaces the previous policy. The temporary ofstream
  // is flushed and closed at the end of the statement, before any load reads the file.
  fs::path write(std::string_view text) {
    const fs::path p = dir_ / "policy.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Returns a copy taken under the lock, so assertions never race with the sink.
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log_lines;
  }

  fs::path dir_;
};

// A labelled caller, which refusal messages call "agent '<label>'". An unlabelled one is called
// just "caller".
CallerCtx agent(std::string label) {
  return CallerCtx{std::move(label), std::string("tosk"), caller::origin::Socket{1000}};
}
CallerCtx unlabelled() { return CallerCtx{std::nullopt, std::string("tosk"), caller::origin::Socket{}}; }

// Milliseconds, matching the 60'000 ms window used below.
constexpr std::uint64_t t0 = 1'700'000'000'000;

// No file means no log line at all. Under the defaults an unlabelled caller gets every capability,
// while a labelled agent is still refused admin, and the refusal names the defaults as its source.
TEST_F(PolicyEngineTest, MissingFileIsSilentAndBuiltin) {
  const PolicyEngine e = PolicyEngine::load(dir_ / "policy.json");
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(e.source(), "built-in defaults");
  EXPECT_EQ(e.policy(), PolicySet::builtin_default());
  for (Capability c : tosk_policy::capability::all_capabilities) {
    EXPECT_EQ(e.peek(unlabelled(), c, t0), Decision{Allow{}}) << name(c);
  }
  const auto err = e.refusal(agent("claude"), e.peek(agent("claude"), Capability::admin, t0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "policy_denied");
  EXPECT_EQ(err->message,
            "agent 'claude' is not permitted to do this (capability admin denied by built-in defaults)");
}

// Non-JSON text, a repeated key at the top level, a repeated "version", a member of the wrong type
// and an empty file must all be rejected as a whole. Each rejection gives exactly one ERROR line
// carrying fault=config and the path.
TEST_F(PolicyEngineTest, MalformedFilesFallBackWithOneErrorLine) {
  struct Case {
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"this is not json"},
      {R"({"default": {"allow": ["*"]}, "default": {"allow": ["*"]}})"},
      {R"({"version": 1, "agent": {}, "version": 2})"},
      {R"({"default": {"dm_targets": "friends"}})"},
      {""},
  };
  // The log is cleared per case, so the count of one line belongs to this load alone.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    const PolicyEngine e = PolicyEngine::load(write(c.text));
    EXPECT_EQ(e.source(), "built-in defaults") << c.text;
    EXPECT_EQ(e.policy(), PolicySet::builtin_default()) << c.text;
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_NE(lines[0].find("[ERROR] policy file is malformed; falling back to built-in defaults"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("fault=config"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("path=" + (dir_ / "policy.json").string()), std::string::npos)
        << lines[0];
  }
}

// The test only finishes if load declines to open the FIFO, since opening it would wait forever
// for a writer. Each case logs the read failure, not the malformed-file error.
TEST_F(PolicyEngineTest, UnreadableFileFallsBack) {
  // A folder, and a FIFO that would block a plain open forever.
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);
  const fs::path fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {folder, fifo}) {
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    const PolicyEngine e = PolicyEngine::load(p);
    EXPECT_EQ(e.source(), "built-in defaults");
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << p;
    EXPECT_NE(lines[0].find("policy file could not be read; falling back to built-in defaults"),
              std::string::npos)
        << lines[0];
  }
}

// 2 << 20 is 2 MiB and 8 << 30 is 8 GiB, both above the 1048576-byte limit. The message must
// report the file's real size, so the size check comes from file metadata and not from reading the
// file.
TEST_F(PolicyEngineTest, HugeFileIsRefusedBeforeItIsRead) {
  // Sparse files: the size costs nothing to make, and everything to read.
  for (const std::uint64_t size : {std::uint64_t{2} << 20, std::uint64_t{8} << 30}) {
    const fs::path p = dir_ / "policy.json";
    std::ofstream(p) << "";
    std::error_code ec;
    // Growing an empty file with resize_file leaves a sparse file, so even the 8 GiB case writes
    // no data.
    fs::resize_file(p, size, ec);
    ASSERT_FALSE(ec) << ec.message();
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    const PolicyEngine e = PolicyEngine::load(p);
    EXPECT_EQ(e.source(), "built-in defaults");
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << size;
    EXPECT_NE(lines[0].find("policy file could not be read; falling back to built-in defaults"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("file of {} bytes, above the limit of 1048576", size)),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("path=" + p.string()), std::string::npos) << lines[0];
  }
}

// A valid file replaces the defaults and becomes the named source. Unlabelled callers follow
// "default", "bot" gets everything but admin, and labels without an entry get nothing.
TEST_F(PolicyEngineTest, ValidFileReplacesBuiltinAndNamesItsPath) {
  const fs::path p = write(R"({"default": {"allow": ["read"]},
                               "agent": {"bot": {"allow": ["*"], "deny": ["admin"]}}})");
  const PolicyEngine e = PolicyEngine::load(p);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(e.source(), p.string());
  EXPECT_EQ(e.peek(unlabelled(), Capability::read, t0), Decision{Allow{}});
  const Decision d = e.peek(unlabelled(), Capability::admin, t0);
  EXPECT_EQ(d, Decision{Deny{Capability::admin}});
  const auto err = e.refusal(unlabelled(), d);
  ASSERT_TRUE(err);
  // The admin refusal advises `kill` with the engine's own process id, which in this test is the
  // test process, because the same caller would be refused `tosk shutdown` too.
  EXPECT_EQ(err->message, "caller is not permitted to do this (capability admin denied by " + p.string() +
                              "). The daemon reads that file when it starts: change it (README, \"Consent policy\"), "
                              "then restart the daemon: `tosk shutdown` is refused too, so stop it with `kill " +
                              std::to_string(::getpid()) + "` (the next command starts it again)");
  EXPECT_EQ(e.peek(agent("bot"), Capability::file_send, t0), Decision{Allow{}});
  // No agent "default" entry: other labels are denied everything.
  EXPECT_EQ(e.peek(agent("other"), Capability::read, t0), Decision{Deny{Capability::read}});
}

// A file that only misspells grants nothing, so the user's own commands are
// refused: the log and every refusal name the misspelt members, say the
// file is read at start, and tell the user how to restart the daemon.
TEST_F(PolicyEngineTest, AFileThatLocksTheUserOutSaysWhyAndHowToGetOut) {
  // The engine reports its own pid in refusal text, so the expected messages embed the test
  // process's pid.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string text;
    CallerCtx who;
    Capability cap;
    std::string warned;  // the members in the log's warning; empty: none logged
    std::string after;   // what follows "(capability … denied by <path>)"
  };
  // Case 1 grants nothing, so an unlabelled caller loses both read and shutdown. Case 2 denies
  // "mcp" nothing by name but logs the unknown member. Case 3 denies only send.dm, so shutdown
  // remains and the advice names it instead of `kill`.
  const std::vector<Case> cases = {
      {"misspelt agents member",
       R"({"agents": {"mcp": {"send.dm": "deny"}}})",
       unlabelled(),
       Capability::read,
       R"("agents" at the top level)",
       ". The file holds members the policy format does not know, which count for nothing: \"agents\" at the top "
       "level. The daemon reads that file when it starts: change it (README, \"Consent policy\"), then restart the "
       "daemon: `tosk shutdown` is refused too, so stop it with `kill " + pid + "` (the next command starts it "
       "again)"},
      {"capabilities written as members",
       R"({"default": {"allow": ["*"]}, "agent": {"mcp": {"send.dm": "deny"}}})",
       agent("mcp"),
       Capability::send_dm,
       R"("send.dm" in agent "mcp")",
       ". The file holds members the policy format does not know, which count for nothing: \"send.dm\" in agent "
       "\"mcp\". The daemon reads that file when it starts"},
      {"the user may still stop the daemon",
       R"({"default": {"allow": ["*"], "deny": ["send.dm"]}})",
       unlabelled(),
       Capability::send_dm,
       "",
       ". The daemon reads that file when it starts: change it (README, \"Consent policy\"), then restart the "
       "daemon with `tosk shutdown` (the next command starts it again)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    const fs::path p = write(c.text);
    const PolicyEngine e = PolicyEngine::load(p);
    const auto lines = logged();
    // An empty `warned` means the policy is well formed, so loading must log nothing.
    if (c.warned.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("[WARN] policy file has members the policy format does not know; they count for "
                              "nothing"),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(c.warned), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("path=" + p.string()), std::string::npos) << lines[0];
    }
    const Decision d = e.peek(c.who, c.cap, t0);
    ASSERT_EQ(d, Decision{Deny{c.cap}});
    const auto err = e.refusal(c.who, d);
    ASSERT_TRUE(err);
    // The text after the "(capability … denied by <path>)" clause is compared exactly, so every
    // later sentence and its order are checked.
    const std::string denied = fmt::format("(capability {} denied by {})", name(c.cap), p.string());
    const auto at = err->message.find(denied);
    ASSERT_NE(at, std::string::npos) << err->message;
    EXPECT_EQ(err->message.substr(at + denied.size()), c.after);
  }
}

// Under the built-in rules a labelled agent gets 30 send.dm uses per 60 s window. The 30 calls at
// 100 ms steps (t0 to t0+2900) all fall in the window that opened at t0.
TEST_F(PolicyEngineTest, RateLimitUnderTheBuiltinAgentRules) {
  PolicyEngine e(PolicySet::builtin_default(), "built-in defaults");
  const CallerCtx bot = agent("helper");
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(e.check(bot, Capability::send_dm, t0 + i * 100), Decision{Allow{}}) << i;
  }
  EXPECT_EQ(e.window(bot, Capability::send_dm), (rate::Window{t0, 30}));
  const std::uint64_t now = t0 + 10'000;
  // The 31st use at t0+10'000 is refused. The retry of 50'000 ms is the window end t0+60'000 minus
  // now.
  const Decision d = e.check(bot, Capability::send_dm, now);
  EXPECT_EQ(d, Decision{(RateLimited{Capability::send_dm, 50'000})});
  // A refusal counts nothing.
  EXPECT_EQ(e.window(bot, Capability::send_dm), (rate::Window{t0, 30}));
  const auto err = e.refusal(bot, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "policy_rate_limited");
  EXPECT_EQ(err->message, "agent 'helper' exceeded the rate limit for send.dm; retry in 50s");

  // Each send capability and each label keeps its own window.
  EXPECT_EQ(e.check(bot, Capability::send_room, now), Decision{Allow{}});
  EXPECT_EQ(e.check(agent("other"), Capability::send_dm, now), Decision{Allow{}});
  // Capabilities without a rule open no window.
  EXPECT_EQ(e.check(bot, Capability::read, now), Decision{Allow{}});
  EXPECT_FALSE(e.window(bot, Capability::read));
  // The window ends 60 s after its first use; the next use opens a new one.
  EXPECT_EQ(e.check(bot, Capability::send_dm, t0 + 60'000), Decision{Allow{}});
  EXPECT_EQ(e.window(bot, Capability::send_dm), (rate::Window{t0 + 60'000, 1}));
}

// Many tasks at the limit at once: decided and counted as one step, so
// exactly the rule's number of uses gets through.
TEST_F(PolicyEngineTest, RacingCallersNeverExceedTheRate) {
  // A "*" allow with a 20/h rate on claim. Eight threads make 50 calls each, 400 attempts at the
  // same instant. Exactly 20 must pass, which only holds if deciding and counting happen as one
  // step. Twenty rounds give interleavings a chance to show.
  PolicySet set;
  set.default_rules = {.allow = {"*"}, .rate = {{"claim", "20/h"}}};
  for (int round = 0; round < 20; ++round) {
    PolicyEngine e(set, "p");
    std::atomic<int> allowed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      // Captures the engine and counters by reference. That is sound because every thread is
      // joined before the round's locals go away.
      callers.emplace_back([&] {
        // Spins until `go` is set, so all eight threads start calling together rather than one
        // after another.
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          if (std::holds_alternative<Allow>(e.check(unlabelled(), Capability::claim, t0))) ++allowed;
        }
      });
    }
    go = true;
    for (auto& t : callers) t.join();
    ASSERT_EQ(allowed.load(), 20) << round;
  }
}

// A hundred peeks at the rate limit still open no window, so `peek` can be used for display
// without using up the budget.
TEST_F(PolicyEngineTest, PeekCountsNothing) {
  PolicyEngine e(PolicySet::builtin_default(), "built-in defaults");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(e.peek(agent("a"), Capability::send_dm, t0), Decision{Allow{}});
  }
  EXPECT_FALSE(e.window(agent("a"), Capability::send_dm));
}

// A trusted caller gets Allow for every capability and opens no window, even under an empty
// PolicySet. That same empty set denies unlabelled and web callers outright.
TEST_F(PolicyEngineTest, TrustedCallerSkipsRulesAndBudget) {
  PolicyEngine e(PolicySet::builtin_default(), "built-in defaults");
  const CallerCtx trusted = CallerCtx::trusted();
  for (Capability c : tosk_policy::capability::all_capabilities) {
    EXPECT_EQ(e.check(trusted, c, t0), Decision{Allow{}}) << name(c);
  }
  EXPECT_FALSE(e.window(trusted, Capability::send_dm));
  // Even under a policy that allows nothing.
  PolicyEngine nothing(PolicySet{}, "/x/policy.json");
  EXPECT_EQ(nothing.check(trusted, Capability::admin, t0), Decision{Allow{}});
  EXPECT_EQ(nothing.check(unlabelled(), Capability::admin, t0), Decision{Deny{Capability::admin}});
  EXPECT_EQ(nothing.peek(CallerCtx::web(), Capability::read, t0), Decision{Deny{Capability::read}});
}

// Only an Allow from `check` is counted. Deny and Confirm open no window even under a "*" 1/h
// rate, and `refusal` returns nothing for Confirm or Allow. The second claim at t0+1 waits
// 3'600'000 − 1 = 3'599'999 ms.
TEST_F(PolicyEngineTest, ConfirmAndDenyCountNothing) {
  PolicySet set;
  set.default_rules = {.allow = {"*"}, .deny = {"admin"}, .confirm = {"file.*"},
                       .rate = {{"*", "1/h"}}};
  PolicyEngine e(std::move(set), "p");
  EXPECT_EQ(e.check(unlabelled(), Capability::admin, t0), Decision{Deny{Capability::admin}});
  EXPECT_EQ(e.check(unlabelled(), Capability::file_send, t0),
            Decision{Confirm{Capability::file_send}});
  EXPECT_FALSE(e.refusal(unlabelled(), Confirm{Capability::file_send}));
  EXPECT_FALSE(e.refusal(unlabelled(), Allow{}));
  EXPECT_FALSE(e.window(unlabelled(), Capability::admin));
  EXPECT_FALSE(e.window(unlabelled(), Capability::file_send));
  EXPECT_EQ(e.check(unlabelled(), Capability::claim, t0), Decision{Allow{}});
  EXPECT_EQ(e.check(unlabelled(), Capability::claim, t0 + 1),
            Decision{(RateLimited{Capability::claim, 3'599'999})});
}

// Retry times are rounded up to whole seconds: 1001 ms gives 2 s, 59'001 ms gives 60 s, and 0
// stays 0. UINT64_MAX gives 18446744073709552, the exact ceiling of dividing by 1000, so the
// rounding must not overflow near the top of the range.
TEST(PolicyRefusal, RetrySecondsRoundUp) {
  const PolicyEngine e(PolicySet::builtin_default(), "built-in defaults");
  struct Case {
    std::uint64_t ms;
    std::string_view secs;
  };
  const std::vector<Case> cases = {
      {1, "1"}, {999, "1"}, {1000, "1"}, {1001, "2"}, {50'000, "50"}, {59'001, "60"},
      {60'000, "60"}, {3'600'000, "3600"}, {0, "0"},
      {UINT64_MAX, "18446744073709552"},
  };
  for (const auto& c : cases) {
    const auto err = e.refusal(unlabelled(), RateLimited{Capability::send_bbs, c.ms});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, fmt::format("caller exceeded the rate limit for send.bbs; retry in {}s", c.secs))
        << c.ms;
  }
}

// Each case gives the window before a use, the time of the use and the window after it, with a
// 60'000 ms window. No window opens one with count 1. A use at start+59'999 still counts in the
// old window, and start+60'000 or later starts afresh. An earlier clock counts as zero elapsed,
// and a count already at UINT32_MAX stays there instead of wrapping.
TEST(RateWindow, CountedTable) {
  struct Case {
    std::optional<rate::Window> current;
    std::uint64_t now;
    rate::Window next;
  };
  const std::uint64_t min = 60'000;
  const std::vector<Case> cases = {
      {std::nullopt, t0, {t0, 1}},
      {rate::Window{t0, 1}, t0, {t0, 2}},
      {rate::Window{t0, 29}, t0 + 59'999, {t0, 30}},
      {rate::Window{t0, 30}, t0 + 60'000, {t0 + 60'000, 1}},
      {rate::Window{t0, 30}, t0 + 10 * min, {t0 + 10 * min, 1}},
      // A clock behind the start counts as no time elapsed.
      {rate::Window{t0, 5}, t0 - 1'000, {t0, 6}},
      // The count saturates.
      {rate::Window{t0, UINT32_MAX}, t0 + 1, {t0, UINT32_MAX}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rate::counted(cases[i].current, cases[i].now, min), cases[i].next) << "case " << i;
  }
}

}  // namespace
}  // namespace tosk_daemon::policy
