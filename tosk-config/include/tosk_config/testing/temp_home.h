// Test support: a private temporary world for code that touches per-user
// files, and a capture of log lines. Header-only; for tests only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/log.h"

namespace tosk_config::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes. `env()` points HOME at it and
// TOSK_HOME at its ".tosk" (not yet created); nothing else is set.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tosk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tosk_home() const { return root_ / ".tosk"; }

  Env env(Env::Vars extra = {}) const {
    Env::Vars vars{{"HOME", root_.string()}, {"TOSK_HOME", tosk_home().string()}};
    for (auto& [k, v] : extra) vars.insert_or_assign(k, v);
    return Env(std::move(vars));
  }

 private:
  std::filesystem::path root_;
};

// Permission bits of a path (without following a final symlink).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every log line written while an object lives (all levels). Lines are
// process-wide, so tests that capture must not run in parallel threads.
class LogCapture {
 public:
  LogCapture() {
    tosk_protocol::log::init(tosk_protocol::log::Level::trace);
    tosk_protocol::log::set_sink_for_tests(&sink);
    std::lock_guard lock(mutex());
    lines().clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { tosk_protocol::log::set_sink_for_tests(nullptr); }

  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // Lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : taken()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard lock(mutex());
    lines().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace tosk_config::testing
