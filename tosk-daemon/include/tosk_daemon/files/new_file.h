// Creating received files without ever replacing or following anything: a
// peer names the file, so an existing download or a planted symlink under
// that name must stay untouched. Blocking calls: run them on the blocking
// pool. Thread-safe (the exclusive create is the only arbiter).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tosk_protocol/bytes.h"

namespace tosk_daemon::new_file {

namespace fs = std::filesystem;

// An open descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct Created {
  Fd fd;  // open for writing, empty file, mode 0600
  fs::path path;
};

// "{stem} ({n}){ext}" of `name`: "report.pdf", 2 → "report (2).pdf".
std::string numbered(std::string_view name, std::uint32_t n);

// Creates `dir/name`, else a free numbered name, with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600. A name taken by anything (a file,
// a folder, a symlink even dangling) counts as used. The numbered name is
// found in a number of probes that grows with the logarithm of the numbers
// taken; with "name (1)" to "name (n)" taken and no gaps it is
// "name (n+1)", with gaps it may be past one. Errors other than "exists"
// stop the search.
std::expected<Created, std::error_code> create_free(const fs::path& dir, std::string_view name);

// `create_free`, then the whole of `bytes`, flushed to disk. A failed write
// removes the new file again.
std::expected<fs::path, std::error_code> write_free(const fs::path& dir, std::string_view name,
                                                    tosk_protocol::ByteView bytes);

// Creates `dir` and its missing parents, each new one 0700. Existing ones
// are left as they are.
std::error_code make_private_dirs(const fs::path& dir);

}  // namespace tosk_daemon::new_file
