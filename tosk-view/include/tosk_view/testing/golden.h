// Test support for human lines: golden files under testdata/view/ and a fixed
// time zone. Header-only; for tests only (needs TOSK_TESTDATA_DIR).
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tosk_view::testing {

// Local time is UTC for every golden line.
inline void pin_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string golden_path(const std::string& name) {
  return std::string(TOSK_TESTDATA_DIR) + "/view/" + name;
}

// Each line and a newline: how a lines report prints.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Compares byte for byte; TOSK_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& got) {
  const std::string path = golden_path(name);
  if (const char* u = std::getenv("TOSK_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, read_file(path)) << "golden file " << path;
}

}  // namespace tosk_view::testing
