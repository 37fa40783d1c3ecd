// Runs a Python 3 script for the tests that check what the plugin writes:
// python3 and its yaml module come from Debian's python3 and python3-yaml.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tosk_platform::testing {

struct PyRun {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;  // standard output and error
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes `script` to `dir`/name and runs it with `args`; `env_prefix` is put
// before the command as shell assignments ("A=1 B=2").
inline PyRun run_python(const std::filesystem::path& dir, const std::string& name, const std::string& script,
                        const std::vector<std::string>& args = {}, const std::string& env_prefix = "") {
  const auto file = dir / name;
  std::ofstream(file) << script;
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string cmd = env_prefix + " " + python + " " + shell_quote(file.string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>&1";
  PyRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace tosk_platform::testing
