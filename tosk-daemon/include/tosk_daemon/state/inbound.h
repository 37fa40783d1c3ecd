// Filing an inbound message (one another person sent) into the durable inbox:
// which conversation it belongs to, whether it is addressed to the user or
// mentions them. The operations that store and publish live on `DaemonState`
// (inbound.cpp); this header holds the pure steps they share. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/convo.h"
#include "tosk_protocol/event.h"
#include "tosk_protocol/provenance.h"

namespace tosk_daemon::state::inbound {

// A partition this large is still appended to, with a warning each time.
inline constexpr std::size_t large_inbox_records = 50000;

// The sender of the daemon's own notices kept in the inbox: a name no nick
// can be (it holds a space), so nobody reads it as a person's, and no reply
// goes to one.
inline constexpr std::string_view own_notice_sender = "tosk daemon";
// The partner of the direct conversation that keeps notices about a message
// whose recipient no longer reads; no nick either.
inline constexpr std::string_view unknown_recipient = "(unknown recipient)";

// The conversation an inbound event is filed under before the sender's nick
// is made stable: the event's own conversation; for a file result (which has
// none) the sender's direct conversation; none for anything else, which is
// then published but not stored.
std::optional<tosk_protocol::Convo> filing_convo(const tosk_protocol::wire::WireEvent& event,
                                                 const tosk_protocol::Provenance& prov);

// True for a nick that is an abbreviated key: after dropping one trailing
// "…", at least 8 ASCII hex digits (either case) and nothing else.
bool is_abbreviated_key(std::string_view nick);

// Keeps a sender known by several names under one direct conversation: the
// nick of the sender's key when one is known (`known_nick`), else the full
// key hex in place of an abbreviated key, else the nick unchanged. Other
// conversations, and messages without a key, are returned as they are.
tosk_protocol::Convo stable_convo(tosk_protocol::Convo convo, const tosk_protocol::Provenance& prov,
                                  const std::optional<std::string>& known_nick);

// A direct conversation or a cohort board is addressed to the user.
bool is_addressed(const tosk_protocol::Convo& convo);

// The user's own line come back (a room's or a lobby's echo of what they
// said): it is never unread for them, and never a mention of them. False
// without a nick.
bool is_own(const tosk_protocol::Provenance& prov, const std::optional<std::string>& own_nick);

}  // namespace tosk_daemon::state::inbound
