// `tosk install`: the bootstrap commands for another machine. Pure.
#pragma once

#include <string_view>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"

namespace tosk_cli::lifecycle::install {

// Four lines; `base` is inserted as given, a trailing "/" included.
report::Report run(ctx::Format format, std::string_view base);

}  // namespace tosk_cli::lifecycle::install
