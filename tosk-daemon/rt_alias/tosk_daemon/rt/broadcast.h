// Forwards to the shared runtime component.
#pragma once

#include "tosk_rt/broadcast.h"
#include "tosk_daemon/rt/alias.h"
