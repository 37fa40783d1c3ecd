// Running the real `tosk` against the shared fake daemon from a chosen
// working folder, with a chosen standard input: through /bin/sh, so the
// child's folder and descriptors are set as a shell user's would be.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "tosk_ipc/testing/fake_daemon.h"

namespace tosk_test::fake_verbs {

// A world whose socket is the fake's.
inline std::map<std::string, std::string> env_with(const World& w, const tosk_ipc::testing::FakeDaemon& d) {
  auto env = w.env();
  env["TOSK_SOCKET"] = d.path();
  return env;
}

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct ShellRun {
  std::string folder;  // empty: the test's own
  std::string stdin_file;  // empty: /dev/null
  // Run before `tosk`, in `folder` (e.g. removing it).
  std::string before;
};

// `tosk words…` from `how.folder`, standard input from `how.stdin_file`.
inline Outcome run_tosk_in(const std::map<std::string, std::string>& env, const std::vector<std::string>& words,
                           const ShellRun& how) {
  std::string script;
  if (!how.folder.empty()) script += "cd " + sh_quote(how.folder) + " && ";
  if (!how.before.empty()) script += how.before + " && ";
  script += "exec " + sh_quote(exe);
  for (const auto& w : words) script += " " + sh_quote(w);
  script += " < " + sh_quote(how.stdin_file.empty() ? std::string("/dev/null") : how.stdin_file);
  return run_tosk(env, {"-c", script}, "/bin/sh");
}

// What one run of `tosk` did against a fake daemon answering `hello` and
// then one command with `step`.
struct Exchange {
  Outcome run;
  // Every command read but the `hello`s, in order.
  std::vector<tosk_protocol::cmd::Cmd> sent;
  std::size_t connections = 0;
};

inline Exchange one_exchange(const std::vector<std::string>& words, tosk_ipc::testing::Step step,
                             const std::map<std::string, std::string>& extra = {}, const ShellRun& how = {}) {
  using tosk_ipc::testing::FakeDaemon;
  World w;
  FakeDaemon d(FakeDaemon::hello_then(std::move(step)));
  auto env = env_with(w, d);
  for (const auto& [k, v] : extra) env[k] = v;
  Exchange out{run_tosk_in(env, words, how), {}, 0};
  d.stop();
  const auto conns = d.connections();
  out.connections = conns.size();
  for (const auto& conn : conns) {
    for (const auto& req : conn) {
      if (req.cmd.name() != "hello") out.sent.push_back(req.cmd);
    }
  }
  return out;
}

}  // namespace tosk_test::fake_verbs
