// `tosk config`: the settings in the compact binary encoding, or shown in the
// user's editor. Edits are not read back. Blocks until the editor exits.
#pragma once

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"
#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_cli::lifecycle::config {

// `binary`: the encoded settings, no terminal needed. Otherwise standard
// input and output must be terminals; the dump goes to a 0600 file in a
// fresh 0700 folder, the editor (EDITOR, else VISUAL, else nano: one
// program name, never a shell line) gets its path as the only argument, and
// file and folder are removed once it exits, whatever its status.
tosk_protocol::Result<report::Report> run(ctx::Format format,
                                          const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_cli::lifecycle::config
