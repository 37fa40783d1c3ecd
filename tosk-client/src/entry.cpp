#include "tosk_client/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tosk_cli/argv.h"
#include "tosk_cli/command/parse.h"
#include "tosk_cli/dispatch.h"
#include "tosk_cli/exit.h"
#include "tosk_cli/ipc/spawn.h"
#include "tosk_cli/report/present.h"
#include "tosk_cli/say.h"
#include "tosk_cli/sign_in.h"
#include "tosk_cli/sigil.h"
#include "tosk_client/log_level.h"
#include "tosk_config/env.h"
#include "tosk_daemon/daemon/daemon.h"
#include "tosk_platform/auto_update.h"
#include "tosk_protocol/crypto/secret.h"
#include "tosk_protocol/crypto/secret_text.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/log.h"
#include "stdout_stream.h"

namespace tosk_client {

namespace {

using tosk_cli::ctx::Format;

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// What the parser decided instead of a command: help, version or a usage
// error, already rendered.
int finish_parse(const tosk_cli::command::ParseExit& exit) {
  write_stdout(exit.out);
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  return exit.code;
}

// Reports a failed command and gives its exit code.
int report_failure(const std::vector<std::string>& args, const tosk_protocol::Error& err) {
  if (tosk_cli::argv::global_format(args) == Format::json) {
    write_stdout(tosk_cli::error_json(err));
    write_stdout("\n");
    std::fflush(stdout);
  }
  // The chain carries daemon and relay texts: no raw escape reaches the
  // terminal. The JSON object above keeps them as they are.
  const std::string line = "Error: " + tosk_protocol::escape_display(err.message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return static_cast<int>(tosk_cli::exit::code_for(err));
}

// Presents the report holding the stdout lock from the first byte to the
// flush, so nothing interleaves. A closed reader is a write error here
// (SIGPIPE is ignored), not a silent death.
tosk_protocol::Status present_on_stdout(tosk_cli::report::Report report, Format format) {
  ::flockfile(stdout);
  LockedStdoutBuf buf;
  std::ostream out(&buf);
  auto shown = tosk_cli::report::present(std::move(report), format, out);
  if (shown && ::fflush_unlocked(stdout) != 0) {
    shown = std::unexpected(tosk_protocol::Error("io", std::strerror(errno)).context("write the report"));
  }
  ::funlockfile(stdout);
  return shown;
}

// Other local users can read a process's arguments (/proc/<pid>/cmdline)
// for as long as it runs, and a sign-in waits up to 15 s: once the key is
// copied into a wiped buffer, every argument holding it is overwritten, in
// the process's argument memory and in `args`.
void wipe_key_arguments(int argc, char** argv, std::vector<std::string>& args, std::string_view key) {
  namespace secret = tosk_protocol::crypto::secret_detail;
  for (int i = 1; i < argc && static_cast<std::size_t>(i) < args.size(); ++i) {
    if (args[static_cast<std::size_t>(i)] != key) continue;
    secret::wipe(argv[i], std::strlen(argv[i]));
    auto& copy = args[static_cast<std::size_t>(i)];
    secret::wipe(copy.data(), copy.size());
    copy.clear();
  }
}

tosk_cli::dispatch::Roles program_roles() {
  return {.foreground_daemon = [] { return tosk_daemon::run_daemon_blocking(tosk_daemon::DaemonOpts::defaults()); }};
}

}  // namespace

int run_main(int argc, char** argv) {
  namespace log = tosk_protocol::log;
  namespace grammar = tosk_cli::command::grammar;
  log::init(log_level_from_text(tosk_config::Env::process().text("TOSK_LOG")));
  // Resolved before a self-update can replace the file: afterwards the
  // system names this image "… (deleted)", while the path kept here leads
  // to the new executable that a spawned daemon should run.
  (void)tosk_cli::ipc::spawn::own_executable();

  std::vector<std::string> args(argv, argv + argc);
  // `tosk update` handles the update files itself.
  if (!(args.size() >= 2 && args[1] == "update")) {
    if (auto applied = tosk_platform::auto_update::try_apply_staged()) {
      log::info("applied staged update; next invocation runs it", {{"version", *applied}});
    }
  }
  // Every path below reads the arguments as text.
  if (auto refused = tosk_cli::command::refuse_non_utf8(args)) return finish_parse(*refused);

  auto sigil = tosk_cli::sigil::classify(args);
  if (std::holds_alternative<tosk_cli::sigil::NotWholeKey>(sigil)) {
    return finish_parse(tosk_cli::command::refuse_not_whole_key());
  }
  Format format = Format::human;
  tosk_protocol::Result<tosk_cli::report::Report> result;
  if (auto* signin = std::get_if<tosk_cli::sigil::SignInKey>(&sigil)) {
    const auto& bytes = signin->key;
    tosk_protocol::crypto::SecretText key(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    wipe_key_arguments(argc, argv, args, key.view());
    signin->key.wipe();
    format = tosk_cli::argv::global_format(args);
    result = tosk_cli::login::run_with_key(std::move(key));
  } else if (auto* dm = std::get_if<tosk_cli::sigil::Dm>(&sigil)) {
    format = tosk_cli::argv::global_format(args);
    result = tosk_cli::say::run_dm(std::move(dm->nick), std::move(dm->words), format);
  } else {
    auto cli = tosk_cli::command::parse_from_argv(args);
    if (!cli) return finish_parse(cli.error());
    if (cli->command) {
      if (const auto* login = std::get_if<grammar::Login>(&*cli->command); login && login->key) {
        wipe_key_arguments(argc, argv, args, login->key->view());
      }
    }
    format = cli->output;
    result = tosk_cli::dispatch::dispatch(cli->command, format, program_roles());
  }
  if (!result) return report_failure(args, result.error());
  if (auto shown = present_on_stdout(std::move(*result), format); !shown) return report_failure(args, shown.error());
  return 0;
}

}  // namespace tosk_client
