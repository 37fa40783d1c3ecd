// A task nobody awaits: it runs on a strand of its own, and an exception
// that escapes it is a fault, logged under the name it was given.
#pragma once

#include <string>

#include "tosk_rt/asio.h"

namespace tosk_rt {

void spawn_detached(Executor ex, Task<void> body, std::string what);

}  // namespace tosk_rt
