// The one routine that writes per-user files, and its reader.
//
// Writing is crash-safe and private: the bytes go to a fresh temporary file in
// the target's folder (created without following symlinks, mode 0600 whatever
// the umask), are flushed to stable storage, and the temporary file is renamed
// over the target. A reader therefore sees the old file or the new one, never
// a cut one, and a target that existed with wider bits ends up 0600. The home
// folder is created 0700 when missing.
//
// No state between calls; two writers of one path race and the last rename
// wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_config::storage {

namespace fs = std::filesystem;
using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Result;
using tosk_protocol::Status;

// Creates the home folder of `env` (and missing parents), then replaces
// `path` with `bytes`. When `path` is a symbolic link (a dotfile manager's),
// the file it points to is replaced the same way and the link stays. Errors
// carry one of the contexts "create ~/.tosk directory", "open {}", "write {}",
// "sync {}" or "rename {}"; on failure the target is unchanged and no
// temporary file is left behind.
Status write_file(const fs::path& path, ByteView bytes, const Env& env = Env::process());
inline Status write_file(const fs::path& path, std::string_view text, const Env& env = Env::process()) {
  return write_file(path, tosk_protocol::as_bytes(text), env);
}

// How `replace_file` sets the new file's permission bits: exactly `mode`, or
// `mode` less the process's umask (as a plain create would).
enum class ModeRule { exact, umask };

// `write_file`'s replacing step alone, for files outside the home folder:
// a fresh temporary beside `path` (`create_temporary`), the bytes, fsync,
// rename over `path`. A symlink at `path` is replaced, never followed.
// Errors carry "open {}", "write {}", "sync {}" or "rename {}"; on failure
// the target is unchanged and no temporary file is left behind.
Status replace_file(const fs::path& path, ByteView bytes, unsigned mode, ModeRule rule);

// What a read accepts unless its caller knows the kind of file better: far
// above any settings-like file the program writes, far below memory.
inline constexpr std::uint64_t default_read_limit = 16u << 20;

// The whole file, or nothing on any failure (missing, not permitted, not a
// regular file, larger than `max_bytes`, a read error). A symbolic link is
// followed: the home folder is the user's own. An empty file gives an empty
// buffer.
std::optional<Bytes> read_file(const fs::path& path, std::uint64_t max_bytes = default_read_limit);

// Like `read_file`, but only a missing file gives nothing; every other
// failure is an error with the context "read {path}" saying what is wrong
// ("not a regular file (a FIFO)", "file of N bytes, above the limit of M").
// A FIFO or device never blocks the reader, and a huge or sparse file is
// refused before anything is allocated for it.
Result<std::optional<Bytes>> read_file_checked(const fs::path& path,
                                               std::uint64_t max_bytes = default_read_limit);

// Creates the home folder of `env` (0700 whatever the umask) and missing
// parents; an existing folder is left as it is. Error context "create ~/.tosk
// directory".
Status create_home(const Env& env = Env::process());

// A fresh, empty file beside `target` named ".NAME.tmp-PID-N-A" (NAME the
// target's file name, PID this process, N a per-process counter, A the
// attempt), opened write-only, close-on-exec, mode 0600, never through a
// symlink; `mode` is passed to open (the umask applies). The caller owns the
// descriptor and removes the file when it does not rename it over the
// target. Error context "open {target}".
struct Temporary {
  int fd;
  fs::path path;
};
Result<Temporary> create_temporary(const fs::path& target, unsigned mode = 0600);

// Removes, directly in `dir`, the regular files named as `create_temporary`
// names them whose writing process no longer runs: what a crash mid-write
// left. Another running process's temporary and every other name stay.
// Returns how many were removed; an unreadable folder removes nothing.
std::size_t remove_stale_temporaries(const fs::path& dir);

// Deletes the file; a missing file counts as success.
Status remove_file(const fs::path& path);

// Renames `path` to `path` + `suffix` (adding "-1", "-2", ... when that name
// is taken, so an earlier copy is never replaced) and returns the new path.
Result<fs::path> move_aside(const fs::path& path, std::string_view suffix);

// Keeps `bytes` (what was read of the damaged file at `path`) as a new file
// `path` + `suffix` (mode 0600, "-1", "-2", ... when that name is taken, so
// an earlier copy is never replaced) and returns its path; `path` itself is
// not touched. A copy aside that already holds exactly these bytes is
// returned instead of a new one, so a file found damaged at every start is
// kept once. Error context "copy aside {path}".
Result<fs::path> copy_aside(const fs::path& path, ByteView bytes, std::string_view suffix);

// An operating-system error number as an `Error` with code "io".
tosk_protocol::Error os_error(int err);

}  // namespace tosk_config::storage
