#include "tosk_daemon/inbox/record_store.h"

template class tosk_daemon::inbox::BasicInboxStore<tosk_protocol::InboxRecord>;
