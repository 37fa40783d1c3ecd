// Forwards to the shared runtime component.
#pragma once

#include "tosk_rt/async_mutex.h"
#include "tosk_daemon/rt/alias.h"
