// The executable's entry: reads the arguments and runs the chosen role.
#pragma once

namespace tosk_client {

// Returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace tosk_client
