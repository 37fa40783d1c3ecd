/*
 * In binary format, dumps the loaded or default configuration encoded. Otherwise it requires
 * terminals on both stdin and stdout, writes the configuration text to a private temporary file
 * and runs the user's editor on it in the foreground. EditFile owns the folder and the file, so
 * every return from run removes both. The editor comes from EDITOR, then VISUAL, then nano.
 */
#include "tosk_cli/lifecycle/config_verb.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tosk_config/config.h"

extern char** environ;

namespace tosk_cli::lifecycle::config {

namespace {

namespace fs = std::filesystem;
using tosk_protocol::Result;

tosk_protocol::Error errno_error(int err) { return tosk_protocol::Error("io", std::strerror(err)); }

// A private folder and the dump file in it; both go with the object.
class EditFile {
 public:
  // The file is unlinked before the folder because rmdir fails on a folder that is not empty.
  ~EditFile() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Result<fs::path> create(const std::string& text) {
    std::error_code ec;
    std::string d = (fs::temp_directory_path(ec) / "tosk-config-XXXXXX").string();
    if (::mkdtemp(d.data()) == nullptr) return std::unexpected(errno_error(errno).context("create " + d));
    // dir_ and file_ are set only after each one exists, so the destructor removes only what was
    // actually created.
    dir_ = d;
    std::string f = (dir_ / "tosk-config-XXXXXX.toml").string();
    // The suffix length 5 keeps ".toml" after the XXXXXX that mkstemps replaces in place, which is
    // why mutable string copies are used.
    const int fd = ::mkstemps(f.data(), 5);  // mode 0600
    if (fd < 0) return std::unexpected(errno_error(errno).context("create " + f));
    file_ = f;
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      // A write interrupted by a signal is retried. A return of zero counts as failure so the loop
      // cannot spin forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context("write " + f));
      }
      done += static_cast<std::size_t>(n);
    }
    // A failing close counts as a failed write.
    if (::close(fd) != 0) return std::unexpected(errno_error(errno).context("write " + f));
    return file_;
  }

 private:
  fs::path dir_;
  fs::path file_;
};

// Runs `editor path` in the foreground; the exit status, or -1 for a signal.
Result<int> run_editor(const std::string& editor, const fs::path& path) {
  std::string arg0 = editor;
  std::string arg1 = path.string();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the editor up on PATH and returns its error code rather than setting errno.
  // The whole EDITOR value is used as a single program name.
  if (const int err = ::posix_spawnp(&pid, editor.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return std::unexpected(errno_error(err).context("failed to open " + editor));
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other error gives up on the editor.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_error(errno).context("wait for " + editor));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<report::Report> run(ctx::Format format, const tosk_config::Env& env) {
  const auto cfg = tosk_config::Config::load_or_default(env);
  if (format == ctx::Format::binary) return report::BinaryBytes{tosk_protocol::encode(cfg)};
  if (::isatty(0) != 1 || ::isatty(1) != 1)
    return tosk_protocol::fail("no_terminal", "config editing requires an interactive terminal");

  EditFile file;
  auto path = file.create(cfg.to_text());
  if (!path) return std::unexpected(std::move(path.error()));
  std::string editor = "nano";
  if (auto e = env.text("EDITOR")) editor = *e;
  else if (auto v = env.text("VISUAL")) editor = *v;
  auto status = run_editor(editor, *path);
  if (!status) return std::unexpected(std::move(status.error()));
  // Both a nonzero exit and a kill (-1) count as editor failure.
  if (*status != 0) return tosk_protocol::fail("editor_failed", "editor exited with error");
  return tosk_protocol::fail("unsupported",
                             "config editing is not supported for binary format; tosk config -o binary to dump, or "
                             "tosk setup to configure interactively");
}

}  // namespace tosk_cli::lifecycle::config
