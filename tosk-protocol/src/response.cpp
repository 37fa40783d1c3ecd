/*
 * Defines `CmdResponse`'s out-of-line one-of and codec, and `name()`, which looks up the type name
 * of the active alternative by its index.
 */
#include "tosk_protocol/response.h"

#include <array>

namespace tosk_protocol {

namespace {

// Entries must follow the alternative order of CmdResponse. The array size is fixed by
// `cmd_response_count`, so extra names fail to compile, while missing ones would leave empty names
// at the end. A new alternative needs its name at the same position.
constexpr std::array<std::string_view, cmd_response_count> names = {"Subscribed",
                                                                    "ShuttingDown",
                                                                    "Status",
                                                                    "Whoami",
                                                                    "IdCard",
                                                                    "Snapshot",
                                                                    "Login",
                                                                    "Logout",
                                                                    "Sent",
                                                                    "BbsPosted",
                                                                    "BbsList",
                                                                    "BbsThreadView",
                                                                    "RoomCreated",
                                                                    "RoomAccepted",
                                                                    "RoomLeft",
                                                                    "RoomDestroyed",
                                                                    "RoomList",
                                                                    "RoomMessages",
                                                                    "RoomTranscript",
                                                                    "LobbyJoined",
                                                                    "LobbyJoinAccepted",
                                                                    "LobbyLeft",
                                                                    "LobbyCurrent",
                                                                    "LobbyOk",
                                                                    "SendResult",
                                                                    "SendRelayed",
                                                                    "SendRelayUnconfirmed",
                                                                    "Whois",
                                                                    "NetDiag",
                                                                    "Inbox",
                                                                    "InboxList",
                                                                    "InboxAcked",
                                                                    "Hello",
                                                                    "PolicyPending",
                                                                    "PolicyDecided",
                                                                    "Recv",
                                                                    "Focused",
                                                                    "QuietSet",
                                                                    "PrefsSet",
                                                                    "ContactAdded",
                                                                    "ContactRemoved",
                                                                    "ContactsList",
                                                                    "FileSendQueued",
                                                                    "FileList",
                                                                    "FileAcceptOk",
                                                                    "FileRejectOk",
                                                                    "FileCancelOk",
                                                                    "AttachResult",
                                                                    "Detached",
                                                                    "SendMailboxed",
                                                                    "ContactVerified",
                                                                    "EventsSnapshot",
                                                                    "FileSealedToRelay",
                                                                    "Claim",
                                                                    "Claims",
                                                                    "CohortLobbyJoined",
                                                                    "CohortLobbyJoinAccepted",
                                                                    "QuietPolicy"};

}  // namespace

// Example: index 0 gives "Subscribed" and index 1 gives "ShuttingDown".
std::string_view CmdResponse::name() const { return names[index()]; }

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(CmdResponse)

TOSK_CODEC_OUT_OF_LINE_DEFINE(CmdResponse)

}  // namespace tosk_protocol
