// The compression dictionary. It is part of the wire format: both ends must
// hold it byte for byte, duplicates included, so never edit or reorder it.
#include <string_view>

#include "tosk_protocol/compress.h"

namespace tosk_protocol::compress {

using namespace std::string_view_literals;

namespace {

// Entry i is what the token pair 0, i expands to when decoding. Entry 0 is a single zero byte, so
// the pair 0, 0 restores a literal zero, which is needed because a zero byte always starts a
// token. Entry 246 is two bytes, a space then a zero. Several entries repeat (Register at 89 and
// 110, Chat at 57 and 187, the comma at 122 and 130, the quote at 120 and 143): either index
// decodes, but the compressor's index picks the lower one for equal matches, so the higher is
// never emitted by it.
constexpr std::string_view entries[256] = {
    /*   0 */ "\0"sv, " the "sv, " and "sv, "ing "sv,
    /*   4 */ "tion"sv, "https://"sv, "http://"sv, "\n"sv,
    /*   8 */ "\r\n"sv, "  "sv, " a "sv, " to "sv,
    /*  12 */ " of "sv, " in "sv, " is "sv, " it "sv,
    /*  16 */ " for "sv, " on "sv, " with "sv, " that "sv,
    /*  20 */ " you "sv, " was "sv, " are "sv, " be "sv,
    /*  24 */ " at "sv, " as "sv, " this "sv, " have "sv,
    /*  28 */ " from "sv, " or "sv, " an "sv, " not "sv,
    /*  32 */ " but "sv, " what "sv, " all "sv, " we "sv,
    /*  36 */ " can "sv, " out "sv, " up "sv, " about "sv,
    /*  40 */ " so "sv, " if "sv, " just "sv, " like "sv,
    /*  44 */ " my "sv, " me "sv, " do "sv, " no "sv,
    /*  48 */ " yes "sv, " ok "sv, " lol "sv, " hi "sv,
    /*  52 */ " hey "sv, " thanks "sv, " please "sv, " sorry "sv,
    /*  56 */ " Lobby"sv, "Chat"sv, "Joined"sv, "Member"sv,
    /*  60 */ "Removed"sv, "Added"sv, "Posts"sv, "Post"sv,
    /*  64 */ "New"sv, "Error"sv, "Result"sv, "State"sv,
    /*  68 */ "Peers"sv, "history"sv, "members"sv, "peers"sv,
    /*  72 */ "posts"sv, "entry"sv, "nick"sv, "text"sv,
    /*  76 */ "room"sv, "lobby"sv, "online"sv, "last_seen"sv,
    /*  80 */ "timestamp"sv, "registered_ts"sv, "joined_ts"sv, "channel"sv,
    /*  84 */ "topic"sv, "peer_key"sv, "Rendezvous"sv, "Reserved"sv,
    /*  88 */ "Lookup"sv, "Register"sv, "Unregister"sv, "Hello"sv,
    /*  92 */ "Ack"sv, "Pong"sv, "Ping"sv, "Whois"sv,
    /*  96 */ "Tunnel"sv, "Recv"sv, "Send"sv, "Knock"sv,
    /* 100 */ "Knocked"sv, "Record"sv, "Migrate"sv, "List"sv,
    /* 104 */ "Leave"sv, "Join"sv, "Subscribe"sv, "Unsubscribe"sv,
    /* 108 */ "Claim"sv, "Identify"sv, "Register"sv, "password"sv,
    /* 112 */ "hash"sv, "mode"sv, "code"sv, "msg"sv,
    /* 116 */ "ok"sv, "false"sv, "true"sv, "null"sv,
    /* 120 */ "\""sv, ":"sv, ","sv, "{"sv,
    /* 124 */ "}"sv, "["sv, "]"sv, "!"sv,
    /* 128 */ "?"sv, "."sv, ","sv, ";"sv,
    /* 132 */ "-"sv, "_"sv, "@"sv, "#"sv,
    /* 136 */ "$"sv, "%"sv, "&"sv, "*"sv,
    /* 140 */ "("sv, ")"sv, "'"sv, "\""sv,
    /* 144 */ "/"sv, "\\"sv, "|"sv, "<"sv,
    /* 148 */ ">"sv, "="sv, "+"sv, "~"sv,
    /* 152 */ "`"sv, "^"sv, "0"sv, "1"sv,
    /* 156 */ "2"sv, "3"sv, "4"sv, "5"sv,
    /* 160 */ "6"sv, "7"sv, "8"sv, "9"sv,
    /* 164 */ "10"sv, "100"sv, "256"sv, "tosk"sv,
    /* 168 */ "relay"sv, "daemon"sv, "session"sv, "client"sv,
    /* 172 */ "server"sv, "ws"sv, "wss"sv, "quic"sv,
    /* 176 */ "udp"sv, "tcp"sv, "port"sv, "addr"sv,
    /* 180 */ "ipv4"sv, "ipv6"sv, "Bbs"sv, "Mesh"sv,
    /* 184 */ "Room"sv, "Private"sv, "Public"sv, "Chat"sv,
    /* 188 */ "Vote"sv, "Kick"sv, "Proposal"sv, "Accepted"sv,
    /* 192 */ "Denied"sv, "Typing"sv, "Quit"sv, "Never"sv,
    /* 196 */ "Secs"sv, "Ms"sv, "i64"sv, "u32"sv,
    /* 200 */ "u16"sv, "Vec"sv, "Option"sv, "Some"sv,
    /* 204 */ "None"sv, "Wire"sv, "Socket"sv, "V4"sv,
    /* 208 */ "V6"sv, "Roster"sv, "Summary"sv, "number"sv,
    /* 212 */ "cap"sv, "limit"sv, "before_id"sv, "since_id"sv,
    /* 216 */ "id"sv, "ts"sv, "force_at_ts"sv, "from"sv,
    /* 220 */ "to"sv, "exclude"sv, "ciphertext"sv, "fingerprint"sv,
    /* 224 */ "offline"sv, "permitted"sv, "unknown"sv, "full"sv,
    /* 228 */ "empty"sv, "invalid"sv, "decrypt"sv, "capacity"sv,
    /* 232 */ "oversize"sv, "bad_nick"sv, "no_nick"sv, "no_hello"sv,
    /* 236 */ "not_member"sv, "unknown_room"sv, "not_found"sv, "cap_reached"sv,
    /* 240 */ "db_error"sv, "member_declined"sv, "room_full"sv, "room_gone"sv,
    /* 244 */ "chat_empty"sv, "chat_too_long"sv, " \0"sv, "\x01"sv,
    /* 248 */ "\x02"sv, "\x03"sv, "\x04"sv, "\x05"sv,
    /* 252 */ "\x06"sv, "\x07"sv, "\x08"sv, "\t"sv,
};

}  // namespace

// The span has a fixed extent of 256, so any token byte from 0 to 255 indexes it in bounds, which
// decompress_tokens relies on when it reads the entry for the byte after a zero.
std::span<const std::string_view, 256> dictionary() { return std::span<const std::string_view, 256>(entries); }

}  // namespace tosk_protocol::compress
