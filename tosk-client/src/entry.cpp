#include "tosk_client/entry.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_cli/exit.h"
#include "tosk_client/argv.h"
#include "tosk_config/env.h"
#include "tosk_daemon/daemon/daemon.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/version.h"

namespace tosk_client {

namespace {

constexpr std::string_view usage =
    "tosk: end-to-end encrypted chat between people and AI agents\n"
    "\n"
    "Usage: tosk [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run     Run the background daemon in the foreground [alias: daemon]\n"
    "  help    Print this help\n"
    "\n"
    "Options:\n"
    "  -o, --output <FORMAT>  Output format (`human` or `json`)\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Reports a failed command and gives its exit code.
int report_failure(const std::vector<std::string>& args, const tosk_protocol::Error& err) {
  if (global_format(args) == OutputFormat::json) {
    write_stdout(tosk_cli::error_json(err));
    write_stdout("\n");
    std::fflush(stdout);
  }
  std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  return static_cast<int>(tosk_cli::exit::code_for(err));
}

}  // namespace

int run_main(int argc, char** argv) {
  namespace log = tosk_protocol::log;
  log::init(log_level_from_text(tosk_config::Env::process().text("TOSK_LOG")));

  const std::vector<std::string> args(argv, argv + argc);
  auto inv = parse_invocation(args);
  if (!inv) {
    std::fprintf(stderr, "error: %s\n\n%s", inv.error().c_str(), usage.data());
    return 2;
  }
  switch (inv->verb) {
    case Verb::help:
      write_stdout(usage);
      return 0;
    case Verb::version:
      std::printf("tosk %.*s\n", static_cast<int>(tosk_protocol::version.size()),
                  tosk_protocol::version.data());
      return 0;
    case Verb::run:
      break;
  }

  auto done = tosk_daemon::run_daemon_blocking(tosk_daemon::DaemonOpts::defaults());
  if (!done) return report_failure(args, done.error());
  if (inv->format == OutputFormat::json) write_stdout("{\"ok\":true}\n");
  if (std::fflush(stdout) != 0) {
    return report_failure(args, tosk_protocol::Error::internal("failed to write standard output"));
  }
  return 0;
}

}  // namespace tosk_client
