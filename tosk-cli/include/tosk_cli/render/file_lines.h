// Human lines of a bare `tosk recv`: peer-to-peer offers and transfers from
// the daemon, then the files received, listed from their folder under how
// each came. Transfer names, peers and file names are escaped for the
// terminal. `sealed_arrivals` reads the file system; the rest is pure.
// Thread-safe.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tosk_protocol/event_payloads.h"

namespace tosk_cli::files {

// Offers (state "pending"), then active transfers with a ten-wide bar, then
// files sent that failed (state "failed", pointing at the conversation that
// says why), then `arrival_lines` unchanged.
std::vector<std::string> recv_list_lines(std::span<const tosk_protocol::wire::payloads::TransferSummary> transfers,
                                         const std::vector<std::string>& arrival_lines);

// The newest ten regular files of `dir` as "  {name}  ({size} bytes)"
// lines, newest first under a heading set off by an empty line for each way
// they came, as the daemon recorded on each file: over a direct tunnel, over
// the relay, then a neutral one for files without the record; a remainder
// line last. Symbolic links are never followed; an unreadable folder or
// entry is left out. No lines when there is nothing to show.
std::vector<std::string> sealed_arrivals(const std::filesystem::path& dir);

// The same for the folder where received files are written.
std::vector<std::string> sealed_arrivals();

}  // namespace tosk_cli::files
