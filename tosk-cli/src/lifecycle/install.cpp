/*
 * Prints a fixed pair of install commands built from the given base address, whatever the format.
 */
#include "tosk_cli/lifecycle/install.h"

#include <fmt/format.h>

namespace tosk_cli::lifecycle::install {

report::Report run(ctx::Format, std::string_view base) {
  return report::lines_report(
      {fmt::format("curl -sSf {}/install | sh", base), "", "# Or download the binary directly:",
       fmt::format("#   curl -sSfL {}/dl/{}-{} -o ~/.local/bin/tosk && chmod +x ~/.local/bin/tosk", base, "linux",
                   "x86_64")});
}

}  // namespace tosk_cli::lifecycle::install
