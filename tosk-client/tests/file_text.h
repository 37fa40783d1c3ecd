// Reading what the tests' processes leave on disk: a file's bytes, how often
// a text occurs in it, and the names beside an executable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tosk_test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Names beside the executable other than the executable itself, sorted.
inline std::vector<std::string> beside(const std::filesystem::path& exe) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(exe.parent_path())) {
    if (e.path() != exe) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tosk_test
