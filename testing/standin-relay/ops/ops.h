// The stand-in's handlers, one file per area of the relay. Each returns the
// answers to one operation; the caller has checked that the link is signed
// in where that is needed.
#pragma once

#include <optional>

#include "world.h"

namespace tosk_standin::ops {

namespace client = tosk_protocol::signaling::client;

// Sign-in: "tok-<nick>" is the only valid token for <nick>.
Replies identify(World& w, LinkInfo& link, std::optional<OpId> op, const client::Identify& m);
Replies hello(World& w, LinkInfo& link, std::optional<OpId> op, const client::Hello& m);
Replies sign_key(World& w, LinkInfo& link, std::optional<OpId> op, const client::SignKey& m);
Replies prekey_bundle(World& w, LinkInfo& link, std::optional<OpId> op, const client::PrekeyBundleMsg& m);

// Lookup: presence, last seen, the newest and all device keys (online ones
// first), and one grant, for the first listed device with a bundle (online
// or not), that uses up a one-time key.
Replies whois(World& w, LinkInfo& link, std::optional<OpId> op, const client::Whois& m);

// Sealed direct messages: `relay_dm_to_device` to an online device comes as
// `RelayDmRecv`; to an offline one it waits in that device's mailbox (the
// sender gets `RelayDmMailboxed`) and is offered as `MailboxItem` after each
// of the device's HelloAcks until `mailbox_ack`.
std::optional<Replies> dms(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);
// The device's held items, oldest first.
Replies mailbox_items(const Device& d);
// "forge-grants", "withhold-grants", "withhold-one-time", "withhold-mailboxed", "dm-twice",
// "drop-bundles" with "on" or "off"; "add-device <nick> <hex key>" lists one more (offline)
// device for a nick; "replay-dms <nick>" queues every sealed DM the nick was
// ever sent once more in its devices' mailboxes, under new ids;
// "mailbox-cap <n> [bare|op]" caps every device's mailbox ("off" lifts it).
std::optional<std::string> dm_control(World& w, const std::string& cmd, const std::string& rest);

// "play-device <nick>": from now on the stand-in plays a device of <nick>
// itself (`PlayedDevice`): signed in, online, its prekey bundle published.
std::optional<std::string> play_control(World& w, const std::string& cmd, const std::string& rest);
// "reuse-one-time <hex key> <from> <text>": a direct message from <from>,
// sealed by a key made for it to the one-time key a whois grant carried
// (the newest grant with it), pushed live to the granted device, or kept in
// its mailbox when it is offline.
std::optional<std::string> reuse_control(World& w, const std::string& cmd, const std::string& rest);

// A sealed DM for a played device: opened as the device would, noted.
void played_receives(World& w, const std::string& nick, const std::string& from,
                     const tosk_protocol::SealedDm& sealed);

// Sealed files: `relay_file_to_device` keeps the blob for that device under
// a new id (answered with `RelayFileStored`); it goes out as `FileBlobItem`
// at once to an online device and after each of its HelloAcks until
// `file_blob_ack`.
std::optional<Replies> files(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);
// The device's held blobs, oldest first.
Replies blob_items(const Device& d);

// Tunnel signals: `signal_to_nick` reaches every device of the nick,
// `signal_to_device` that device only, each as `SignalRecv` from the sender.
std::optional<Replies> signals(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);
// "hold-signals <nick> on|off": while on, signals to the nick are kept
// back; off hands over what was kept, in order.
std::optional<std::string> signal_control(World& w, const std::string& cmd, const std::string& rest);

// Board: posts, replies, votes, deletions, pages, one thread, subscriptions.
// Every new thread opens its lobby.
std::optional<Replies> board(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);

// Lobbies: join, leave, say; a nick is in one lobby at a time.
std::optional<Replies> lobbies(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);
// `nick` leaves whatever lobby it is in; the others are told.
void leave_lobby(World& w, const std::string& nick);

// Claims: a lease per key, held by one nick until it runs out.
std::optional<Replies> claims(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);

// Rendezvous points of private rooms: reserve, join, list, leave. A join or
// leave sends every member the new list unasked; `relay_cast_to_device`
// comes as `RelayCastRecv` to that device when it is online, else is dropped.
std::optional<Replies> rendezvous(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m);

}  // namespace tosk_standin::ops
