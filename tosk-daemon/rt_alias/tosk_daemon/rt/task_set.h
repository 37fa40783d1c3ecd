// Forwards to the shared runtime component.
#pragma once

#include "tosk_rt/task_set.h"
#include "tosk_daemon/rt/alias.h"
