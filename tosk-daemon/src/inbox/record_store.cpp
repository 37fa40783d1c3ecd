/*
 * Compiles the inbox store template once, for inbox records, with its wait code.
 */
#include "tosk_daemon/inbox/record_store.h"

#include "tosk_daemon/inbox/inbox_store_wait.h"

template class tosk_daemon::inbox::BasicInboxStore<tosk_protocol::InboxRecord>;
