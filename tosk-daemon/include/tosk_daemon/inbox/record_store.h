// The inbox store as the daemon uses it: partitions of stored client events.
// Instantiated once, in record_store.cpp.
#pragma once

#include "tosk_daemon/inbox/inbox_store.h"
#include "tosk_protocol/inbox.h"

namespace tosk_daemon::inbox {

using InboxStore = BasicInboxStore<tosk_protocol::InboxRecord>;

}  // namespace tosk_daemon::inbox

extern template class tosk_daemon::inbox::BasicInboxStore<tosk_protocol::InboxRecord>;
