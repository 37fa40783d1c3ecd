// Forwards to the shared runtime component.
#pragma once

#include "tosk_rt/sharded_map.h"
#include "tosk_daemon/rt/alias.h"
