// The daemon's old name for the shared runtime, kept so daemon code reads
// `rt::` as before.
#pragma once

namespace tosk_rt {}
namespace tosk_daemon {
namespace rt = tosk_rt;
}  // namespace tosk_daemon
