// Who holds the home. The daemon that locks it writes its process id and
// socket path into the lock file; a daemon refused the home reads them back
// and tells the user which daemon is in the way and how to stop it from
// where they are, whose socket may be another (XDG_RUNTIME_DIR or
// TOSK_SOCKET set elsewhere). The file is the daemon's own, yet what is read
// back is untrusted text: a bounded read, a strict shape, escaped when
// shown. Plain functions; thread-safe.
//
// The record, whole or not at all:
//   "pid {decimal}\n"
//   "socket {absolute path}\n"   (absent when the path cannot be recorded)
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tosk_daemon {

// Longer than any record: a file past it is not one.
inline constexpr std::size_t home_holder_max_bytes = 8192;

struct HomeHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> socket;  // absolute
  bool answers = false;               // something accepted a connection on `socket`
};

// The record of process `pid` listening on `socket` (made absolute against
// the working folder). The socket line is left out for an abstract name or
// a path with a NUL byte or a line break.
std::string encode_home_holder(pid_t pid, std::string_view socket);

// The holder `text` records, or none when it is not exactly one whole
// record (empty, cut short, over the limit, a bad field, a line too many).
std::optional<HomeHolder> parse_home_holder(std::string_view text);

// Reads the record from the lock file open on `fd` (at most the limit),
// keeps its process id only while that process runs, and tries its socket.
// Nothing usable yields an empty holder.
HomeHolder look_at_home_holder(int fd);

// The refusal for `home` held by `holder`: its process and socket when
// known, and a command that stops it when one would work as printed from
// any shell (its socket answers and reads as itself):
//   "another tosk daemon (process {pid}) is already using {home}, listening
//   on {socket} (use `TOSK_SOCKET='{socket}' tosk shutdown` to stop it first)"
// Without a working command it says "(stop process {pid} first)", or "(stop
// it first)" without a running process; a recorded socket that does not
// answer shows as ", not answering on {socket}".
std::string home_taken_text(const std::filesystem::path& home, const HomeHolder& holder);

}  // namespace tosk_daemon
