#include <csignal>

#include "tosk_client/entry.h"

int main(int argc, char** argv) {
  // First of all: a reader that goes away (`tosk run 2>&1 | head -1`) must
  // fail a write, not kill the process and strand its socket file.
  std::signal(SIGPIPE, SIG_IGN);
  return tosk_client::run_main(argc, argv);
}
