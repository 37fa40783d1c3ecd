/*
 * Opens a URL by launching an opener program with its standard streams on /dev/null, so the
 * opener's output never mixes with the CLI's. $BROWSER is tried first when set, then xdg-open,
 * then open. The first one that starts counts as success, whether or not it then shows the page.
 */
#include "tosk_cli/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace tosk_cli::web {

namespace {

bool spawn_detached(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t fa;
  if (::posix_spawn_file_actions_init(&fa) != 0) return false;
  // Descriptor 0 opens read-only and descriptors 1 and 2 write-only.
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program name, so a bare "xdg-open" works.
  const int err = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return false;
  // Reap it if it is already gone; a running opener is left to run.
  (void)::waitpid(pid, nullptr, WNOHANG);
  return true;
}

}  // namespace

bool open_browser(const std::string& url, const tosk_config::Env& env) {
  std::vector<std::string> candidates;
  if (auto b = env.text("BROWSER")) candidates.push_back(*b);
  candidates.emplace_back("xdg-open");
  candidates.emplace_back("open");
  for (const auto& c : candidates)
    if (spawn_detached(c, url)) return true;
  return false;
}

}  // namespace tosk_cli::web
