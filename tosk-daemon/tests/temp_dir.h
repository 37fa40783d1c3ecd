// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tosk_protocol/bytes.h"

namespace tosk_test {

// Copying is deleted so that exactly one destructor removes the folder.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the six X's in place, so the created name is written back into `tmpl`
    // through its writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tosk-test-XXXXXX").string();
    // On failure the test is marked failed but goes on, and `path_` then holds the unreplaced
    // template.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // This is the `error_code` overload, so a failed removal is ignored instead of throwing from
    // the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline tosk_protocol::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened yields empty `Bytes`.
  return tosk_protocol::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, tosk_protocol::ByteView bytes) {
  // Missing parent folders are created first, and `trunc` replaces any earlier content.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tosk_test
