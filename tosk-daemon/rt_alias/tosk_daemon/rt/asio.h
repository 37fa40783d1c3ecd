// Forwards to the shared runtime component.
#pragma once

#include "tosk_rt/asio.h"
#include "tosk_daemon/rt/alias.h"
