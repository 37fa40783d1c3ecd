/*
 * Checks every CmdResponse alternative in three forms: the binary encoding, the ordered JSON text
 * and the sorted JSON value. all_responses supplies one sample per alternative in index order. The
 * main test walks those samples and checks that the first byte is the index, that decoding
 * round-trips, that each strict prefix is refused and that wire names are unique. Other tests pin
 * exact bytes, the error kind for malformed input, member sorting in the value form, the 128-bit
 * flux limits, text escaping and diagnostic names.
 */
#include "tosk_protocol/response.h"

#include <gtest/gtest.h>

#include <set>

#include "tosk_protocol/hex.h"

namespace tosk_protocol {
namespace {

namespace r = resp;
namespace ev = wire::ev;
namespace pl = wire::payloads;

// This is the smallest value that needs more than 64 bits, used to probe the flux limit of the
// value form.
u128 two_pow_64() { return static_cast<u128>(1) << 64; }

std::string bin(const CmdResponse& c) { return hex::encode(encode(c)); }

// Dereferences without checking the result, so callers pass only well-formed hex.
Bytes unhex(std::string_view h) { return *hex::decode_vec(h); }

// A fully populated thread. Its own text form is spliced into the expected output, so these tests
// do not pin BbsThread's layout.
BbsThread thread_sample() {
  BbsThread t;
  t.id = 7;
  t.nick = Nick::from_stored("ann");
  t.subject = "hi";
  t.text = "first";
  t.ts = 1700000000;
  t.pot = Flux{"12"};
  t.upvotes = 2;
  t.reply_count = 1;
  t.last_reply_ts = 1700000100;
  return t;
}

BbsReply reply_sample() {
  BbsReply x;
  x.id = 8;
  x.thread_id = 7;
  x.nick = Nick::from_stored("bo");
  x.subject = "re";
  x.text = "second";
  x.ts = 1700000100;
  x.pot = Flux{"0"};
  return x;
}

// Shared event reused in the status, snapshot, room messages, record and receive samples. Its JSON
// is keyed by the variant name "Dm".
wire::WireEvent dm_event() {
  return ev::Dm{.value = pl::DmData{.from = "ann", .to = "bo", .text = "yo", .ts = 5, .msg_id = 9}};
}

StatusResponse status_sample() {
  return StatusResponse{.nick = "ann",
                        .focus = FocusTarget::of_room("rdz_ab"),
                        .rooms = {RoomListItem{.id = "rdz_ab", .host = "ann", .members = {"ann"}}},
                        .relay = "connected",
                        .authenticated = true,
                        .auth_error = std::nullopt,
                        .flux = 42};
}

SnapshotResponse snapshot_sample() {
  SnapshotResponse s;
  s.nick = "ann";
  s.fingerprint = "0011aabb\u2026";
  s.contacts = {"bo", "cy"};
  s.recent = {{"@bo", {dm_event()}}, {"#12", {}}};
  s.auth_error = "refused";
  return s;
}

// relayed sets the sender, timestamp and transport of the provenance, and seq and convo are set
// afterwards. In JSON the provenance prints trust "unverified" and key_pinned false.
EventRecord record_sample() {
  auto rec = EventRecord::relayed(dm_event(), 1234, "ann", TransportKind::relay_sealed);
  rec.seq = 3;
  rec.convo = "@ann";
  return rec;
}

// One sample per alternative, in index order, with the JSON text it prints.
struct ResponseCase {
  CmdResponse value;
  // Expected output of to_json_text, with members in declaration order.
  std::string json;
};

// The order must follow CmdResponse's alternative indices, because the main test compares each
// position with index() and with the first encoded byte. Some samples probe limits.
// InboxUnread::of given 5000000000 prints a count of 4294967295, AttachResult's holder_pid uses
// the largest 32-bit value, and Recv's default provenance prints as unverified and local.
std::vector<ResponseCase> all_responses() {
  return {
      {r::Subscribed{}, R"({"subscribed":{"subscribed":true}})"},
      {r::ShuttingDown{}, R"({"shutting_down":{"shutting_down":true}})"},
      {r::Status{.value = status_sample()},
       R"({"status":{"nick":"ann","focus":{"room":"rdz_ab","peer":null},"rooms":[{"id":"rdz_ab","name":null,"host":"ann","code":null,"members":["ann"],"last_msg_ts":null,"root_hash_short":null}],"relay":"connected","authenticated":true,"auth_error":null,"flux":42,"policy_notice":null}})"},
      {r::Whoami{.nick = "ann", .fingerprint = "0011aabb\u2026", .flux = 18446744073709551615u},
       "{\"whoami\":{\"nick\":\"ann\",\"fingerprint\":\"0011aabb\u2026\",\"flux\":18446744073709551615}}"},
      {r::IdCard{.nick = "ann", .peer_key_hex = std::string(64, 'a')},
       R"({"id_card":{"nick":"ann","peer_key_hex":")" + std::string(64, 'a') + R"("}})"},
      {r::Snapshot{.value = snapshot_sample()},
       "{\"snapshot\":{\"nick\":\"ann\",\"fingerprint\":\"0011aabb\u2026\",\"focus\":null,\"rooms\":[],"
       "\"contacts\":[\"bo\",\"cy\"],\"recent\":{\"#12\":[],\"@bo\":[{\"Dm\":{\"from\":\"ann\",\"to\":"
       "\"bo\",\"text\":\"yo\",\"ts\":5,\"msg_id\":9}}]},\"authenticated\":false,\"auth_error\":"
       "\"refused\",\"flux\":null}}"},
      {r::Login{.sent = true, .nick = "ann"}, R"({"login":{"sent":true,"nick":"ann"}})"},
      {r::Logout{.done = true}, R"({"logout":{"done":true}})"},
      {r::Sent{.op_id = 300}, R"({"sent":{"sent":true,"op_id":300}})"},
      {r::BbsPosted{.id = -5}, R"({"bbs_posted":{"id":-5}})"},
      {r::BbsList{.threads = {thread_sample()}}, R"({"bbs_list":{"threads":[)" + to_json_text(thread_sample()) + "]}}"},
      {r::BbsThreadView{.thread = thread_sample(), .replies = {reply_sample()}},
       R"({"bbs_thread_view":{"thread":)" + to_json_text(thread_sample()) + R"(,"replies":[)" +
           to_json_text(reply_sample()) + "]}}"},
      {r::RoomCreated{.room_id = "rdz_ab", .code = "ab", .mode = "open", .cap = 255, .focused = true},
       R"({"room_created":{"room_id":"rdz_ab","code":"ab","mode":"open","cap":255,"focused":true}})"},
      {r::RoomAccepted{.room_id = "rdz_ab", .joined = true, .focused = false},
       R"({"room_accepted":{"room_id":"rdz_ab","joined":true,"focused":false}})"},
      {r::RoomLeft{.left = "abc"}, R"({"room_left":{"left":"abc"}})"},
      {r::RoomDestroyed{.destroyed = true, .room_id = "rdz_ab"},
       R"({"room_destroyed":{"destroyed":true,"room_id":"rdz_ab"}})"},
      {r::RoomList{.rooms = {RoomListItem{.id = "#12", .host = "bo", .root_hash_short = "0123456789ab"}}},
       R"({"room_list":{"rooms":[{"id":"#12","name":null,"host":"bo","code":null,"members":[],"last_msg_ts":null,"root_hash_short":"0123456789ab"}]}})"},
      {r::RoomMessages{.room_id = "rdz_ab", .messages = {dm_event()}},
       R"({"room_messages":{"room_id":"rdz_ab","messages":[{"Dm":{"from":"ann","to":"bo","text":"yo","ts":5,"msg_id":9}}]}})"},
      {r::RoomTranscript{.room_id = "rdz_ab", .root_hash = "ff", .lines = {"a", "b"}},
       R"({"room_transcript":{"room_id":"rdz_ab","root_hash":"ff","lines":["a","b"]}})"},
      {r::LobbyJoined{.room_id = "#3", .thread_id = 3, .members = {"ann"}, .focused = true},
       R"({"lobby_joined":{"room_id":"#3","thread_id":3,"members":["ann"],"focused":true}})"},
      {r::LobbyJoinAccepted{.accepted = true, .thread_id = std::nullopt},
       R"({"lobby_join_accepted":{"accepted":true,"thread_id":null}})"},
      {r::LobbyLeft{.left = -1}, R"({"lobby_left":{"left":-1}})"},
      {r::LobbyCurrent{.value = LobbyCurrentResponse{.thread_id = 64, .room_id = "#64", .members = {{"ann"}}}},
       R"({"lobby_current":{"thread_id":64,"room_id":"#64","members":[{"nick":"ann"}],"recent":[]}})"},
      {r::LobbyOk{.ok = true}, R"({"lobby_ok":{"ok":true}})"},
      {r::SendResult{.delivered = 2, .queued = true, .msg_id = 77},
       R"({"send_result":{"delivered":2,"queued":true,"msg_id":77}})"},
      {r::SendRelayed{.delivered = 1, .relayed = true, .kept = true},
       R"({"send_relayed":{"delivered":1,"relayed":true,"kept":true}})"},
      {r::SendRelayUnconfirmed{}, R"({"send_relay_unconfirmed":{}})"},
      {r::Whois{.nick = "bo", .online = true, .last_seen = -2, .peer_key = "ab", .device_keys = {"cd", "ef"}},
       R"({"whois":{"nick":"bo","online":true,"last_seen":-2,"peer_key":"ab","device_keys":["cd","ef"]}})"},
      {r::NetDiag{.value = NetDiagResponse{.udp_v4 = "203.0.113.5:40000",
                                           .local_candidates = {"10.0.0.2:40000"},
                                           .nat = "cone",
                                           .verdict = net_verdict(false, NatClass::cone)}},
       "{\"net_diag\":{\"udp_v4\":\"203.0.113.5:40000\",\"udp_v6\":null,\"local_candidates\":[\"10.0.0.2:"
       "40000\"],\"lan_candidates\":[],\"reflexive_candidates\":[],\"ipv6_reachable\":false,\"nat\":"
       "\"cone\",\"verdict\":\"" + net_verdict(false, NatClass::cone) + "\"}}"},
      {r::Inbox{.lines = {"no recent inbound messages"}},
       R"({"inbox":{"lines":["no recent inbound messages"],"entries":[]}})"},
      {r::InboxList{.lines = {"x"},
                    .unread = {InboxUnread::of("@bo", 5000000000u, 1)},
                    .messages = {},
                    .cursor = 9},
       R"({"inbox_list":{"lines":["x"],"unread":[{"convo":"@bo","count":4294967295,"mentions":1}],"messages":[],"cursor":9}})"},
      {r::InboxAcked{.consumer = "cli", .cursor = 12},
       R"({"inbox_acked":{"consumer":"cli","cursor":12}})"},
      {r::Hello{}, R"({"hello":{"agent_label":null}})"},
      {r::PolicyPending{.prompts = {PolicyPrompt{"p1", "caller", "send.dm", "send a dm to bo"}}},
       R"({"policy_pending":{"prompts":[{"token":"p1","agent_label":"caller","capability":"send.dm","summary":"send a dm to bo"}]}})"},
      {r::PolicyDecided{.resolved = true}, R"({"policy_decided":{"resolved":true}})"},
      {r::Recv{.value = RecvBatch{.messages = {InboxMessage::of(4, "@bo", 6, Provenance{.from = "bo"},
                                                                 true, false, dm_event())},
                                  .cursor = 4,
                                  .more = true}},
       R"({"recv":{"messages":[{"seq":4,"convo":"@bo","from":"bo","text":"yo","ts":6,"trust":"unverified","transport":"local","mention":true,"addressed":false,"kind":"message","room_id":null}],"cursor":4,"more":true}})"},
      {r::Focused{.value = FocusResponse{.target = FocusTarget::of_peer("bob")}},
       R"({"focused":{"focused":true,"target":{"room":null,"peer":"bob"}}})"},
      {r::QuietSet{.quiet = true}, R"({"quiet_set":{"quiet":true}})"},
      {r::PrefsSet{.auto_join_lobby = true, .preferred_channel = "p2p", .server = "wss://x"},
       R"({"prefs_set":{"auto_join_lobby":true,"preferred_channel":"p2p","server":"wss://x"}})"},
      {r::ContactAdded{.added = "bo", .peer_key_hex = std::nullopt, .verified = false},
       R"({"contact_added":{"added":"bo","peer_key_hex":null,"verified":false}})"},
      {r::ContactRemoved{.removed = "bo", .found = true},
       R"({"contact_removed":{"removed":"bo","found":true}})"},
      {r::ContactsList{.contacts = {pl::ContactTrust{.nick = "bo", .routing_key_hex = "aa"}}},
       R"({"contacts_list":{"contacts":[{"nick":"bo","routing_key_hex":"aa","verified_key_hex":null}]}})"},
      {r::FileSendQueued{.transfer_id = "t1"}, R"({"file_send_queued":{"transfer_id":"t1"}})"},
      {r::FileList{.transfers = {pl::TransferSummary{.transfer_id = "t1",
                                                     .direction = pl::TransferDirection::Receiving,
                                                     .peer = "bo",
                                                     .name = "a.txt",
                                                     .size_bytes = 10,
                                                     .done_bytes = 4,
                                                     .state = "active"}}},
       R"({"file_list":{"transfers":[{"transfer_id":"t1","direction":"Receiving","peer":"bo","name":"a.txt","size_bytes":10,"done_bytes":4,"state":"active"}]}})"},
      {r::FileAcceptOk{.transfer_id = "t1", .dest = "/tmp/a"},
       R"({"file_accept_ok":{"transfer_id":"t1","dest":"/tmp/a"}})"},
      {r::FileRejectOk{.transfer_id = "t1"}, R"({"file_reject_ok":{"transfer_id":"t1"}})"},
      {r::FileCancelOk{.transfer_id = "t1"}, R"({"file_cancel_ok":{"transfer_id":"t1"}})"},
      {r::AttachResult{.attached = true, .stolen = false, .holder_pid = 4294967295u},
       R"({"attach_result":{"attached":true,"stolen":false,"holder_pid":4294967295}})"},
      {r::Detached{}, R"({"detached":{"detached":true}})"},
      {r::SendMailboxed{.id = 1}, R"({"send_mailboxed":{"id":1}})"},
      {r::ContactVerified{.nick = "bo", .matched = true, .routing_key_hex = "bb"},
       R"({"contact_verified":{"nick":"bo","matched":true,"routing_key_hex":"bb"}})"},
      {r::EventsSnapshot{.records = {record_sample()}},
       R"({"events_snapshot":{"records":[{"seq":3,"convo":"@ann","ts":1234,"prov":{"from":"ann","trust":"unverified","transport":"relay_sealed","key_pinned":false},"mention":false,"addressed":false,"event":{"Dm":{"from":"ann","to":"bo","text":"yo","ts":5,"msg_id":9}}}]}})"},
      {r::FileSealedToRelay{.name = "a.txt", .size = 10, .devices = 2},
       R"({"file_sealed_to_relay":{"name":"a.txt","size":10,"devices":2}})"},
      {r::Claim{.key = "k", .granted = true, .released = false, .holder = "ann", .expires_ts = 99},
       R"({"claim":{"key":"k","granted":true,"released":false,"holder":"ann","expires_ts":99}})"},
      {r::Claims{.claims = {ClaimEntry{.key = "k", .holder = Nick::from_stored("ann"), .expires_ts = 99}}},
       R"({"claims":{"claims":[{"key":"k","holder":"ann","expires_ts":99}]}})"},
      {r::CohortLobbyJoined{.room_id = "c#4", .cohort_id = 4, .members = {}, .focused = false},
       R"({"cohort_lobby_joined":{"room_id":"c#4","cohort_id":4,"members":[],"focused":false}})"},
      {r::CohortLobbyJoinAccepted{.accepted = false, .cohort_id = -4},
       R"({"cohort_lobby_join_accepted":{"accepted":false,"cohort_id":-4}})"},
      {r::QuietPolicy{.nicks = {NickQuiet{.nick = "ann", .dm = "contacts"}}},
       R"({"quiet_policy":{"nicks":[{"nick":"ann","dm":"contacts","invites":"open","contacts":"open","presence":"public"}]}})"},
  };
}

TEST(CmdResponse, EveryAlternativeInAllThreeForms) {
  const auto cases = all_responses();
  // The sample list must match the alternative count. Together with the unique-name check at the
  // end, this catches a missing or duplicated sample.
  ASSERT_EQ(cases.size(), cmd_response_count);
  std::set<std::string_view> wire_names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Failures are labelled by wire name, which is the snake_case key of the JSON object.
    SCOPED_TRACE(std::string(c.value.wire_name()));
    EXPECT_EQ(c.value.index(), i);
    wire_names.insert(c.value.wire_name());
    const Bytes b = encode(c.value);
    ASSERT_FALSE(b.empty());
    // With 58 alternatives, every index is below 128, so it fits in one varint byte equal to the
    // index.
    EXPECT_EQ(b[0], i);  // every index is a one-byte varint
    EXPECT_EQ(decode<CmdResponse>(b), c.value);
    EXPECT_EQ(to_json_text(c.value), c.json);
    // The value form holds the same members; only their order differs.
    auto v = to_json_value(c.value);
    ASSERT_TRUE(v.has_value());
    // Comparing with the parsed text shows both forms carry the same members regardless of their
    // order.
    EXPECT_EQ(*v, Json::parse(c.json));
    ASSERT_TRUE(v->is_object());
    // The value is an object with exactly one member, keyed by the wire name, that wraps the
    // alternative's fields.
    EXPECT_EQ(v->size(), 1u);
    EXPECT_EQ(v->begin().key(), c.value.wire_name());
    // No strict prefix of a response reads.
    for (std::size_t n = 0; n < b.size(); ++n)
      EXPECT_FALSE(decode<CmdResponse>(ByteView(b.data(), n)).has_value()) << "prefix " << n;
  }
  EXPECT_EQ(wire_names.size(), cmd_response_count);
}

TEST(CmdResponse, ExactBytes) {
  // Each pair is an alternative and its full hex: the index byte, then the fields in order.
  // Integers are varints, and booleans and option tags are a single 0 or 1 byte.
  // SendRelayUnconfirmed has no fields, so it is the index alone.
  const std::vector<std::pair<CmdResponse, std::string_view>> cases = {
      {r::Subscribed{}, "0001"},
      {r::ShuttingDown{}, "0101"},
      {r::Detached{}, "3001"},
      {r::SendRelayUnconfirmed{}, "1a"},
      {r::AttachResult{.attached = true}, "2f010000"},
      {r::AttachResult{.attached = false}, "2f000000"},
      {r::Hello{}, "2000"},
      {r::Sent{.op_id = 300}, "0801ac02"},
      {r::LobbyLeft{.left = -1}, "1501"},
      {r::RoomLeft{.left = "abc"}, "0e03616263"},
      {r::LobbyOk{.ok = true}, "1701"},
      {r::LobbyCurrent{.value = LobbyCurrentResponse{.thread_id = -1}}, "16" "01" "00" "00" "00"},
      {r::LobbyCurrent{.value = LobbyCurrentResponse{.thread_id = 64}}, "16" "8001" "00" "00" "00"},
      {r::Focused{.value = FocusResponse{.target = FocusTarget::of_peer("bob")}}, "24" "01" "00" "0103626f62"},
      {r::Whoami{.nick = "a", .fingerprint = "b", .flux = two_pow_64()},
       "03" "0161" "0162" "01" "808080808080808080" "02"},
  };
  // Worked example for Sent: after the 01 for sent, 300 = 2·128 + 44, and 44 with the continuation
  // bit set is 0xac, giving ac 02. For Whoami, 2^64 takes nine 80 bytes for bits 0 to 62, then 02
  // for the remaining high part.
  for (const auto& [value, hex] : cases) {
    SCOPED_TRACE(std::string(value.wire_name()));
    EXPECT_EQ(bin(value), hex);
    // Decoding the fixed hex must give back the same value, so both directions are pinned to this
    // text.
    EXPECT_EQ(decode<CmdResponse>(unhex(hex)), value);
  }
}

TEST(CmdResponse, RefusedBytes) {
  // Each row pairs malformed input with the DecodeErrc reported. In "0002", Subscribed's bool byte
  // is 2. In "2002", Hello's option tag is 2. In "0e01ff", RoomLeft's one-byte text 0xff is not
  // UTF-8.
  const std::vector<std::pair<std::string_view, DecodeErrc>> cases = {
      {"", DecodeErrc::unexpected_end},
      {"3a", DecodeErrc::invalid_value},           // index 58
      {"ffffffff0f", DecodeErrc::invalid_value},   // the largest 32-bit index
      {"ffffffff1f", DecodeErrc::bad_varint},      // index beyond 32 bits
      {"80", DecodeErrc::unexpected_end},          // index cut short
      {"0002", DecodeErrc::bad_bool},
      {"2002", DecodeErrc::bad_option},
      {"0e01ff", DecodeErrc::bad_utf8},
      {"03" "0161" "0162", DecodeErrc::unexpected_end},  // whoami without the flux tag
      {"0e05616263", DecodeErrc::unexpected_end},        // text longer than the input
      {"1dffffffff0f", DecodeErrc::unexpected_end},      // a list claiming 2^32-1 lines
  };
  for (const auto& [hex, err] : cases) {
    SCOPED_TRACE(std::string(hex));
    auto d = decode<CmdResponse>(unhex(hex));
    ASSERT_FALSE(d.has_value());
    // The error kind is compared exactly, so each row also pins which check fires first for its
    // input.
    EXPECT_EQ(d.error(), err);
  }
}

TEST(CmdResponse, TrailingBytesAreNotExamined) {
  // Decoding stops after one complete value. Here 1a is SendRelayUnconfirmed with no fields, and
  // the ff after it is ignored rather than refused, so this decoder alone does not detect extra
  // input.
  EXPECT_EQ(decode<CmdResponse>(unhex("1aff")), CmdResponse(r::SendRelayUnconfirmed{}));
}

TEST(CmdResponse, ValueFormSortsMembers) {
  // The value form orders members by key, including inside the nested status object. Compare the
  // declaration order the text form keeps.
  const std::vector<std::pair<CmdResponse, std::string_view>> cases = {
      {r::Whoami{.nick = "ann", .fingerprint = "f", .flux = std::nullopt},
       R"({"whoami":{"fingerprint":"f","flux":null,"nick":"ann"}})"},
      {r::RoomCreated{.room_id = "r", .code = "c", .mode = "m", .cap = 8, .focused = true},
       R"({"room_created":{"cap":8,"code":"c","focused":true,"mode":"m","room_id":"r"}})"},
      {r::SendResult{.delivered = 1, .queued = false, .msg_id = 2},
       R"({"send_result":{"delivered":1,"msg_id":2,"queued":false}})"},
      {r::SendRelayUnconfirmed{}, R"({"send_relay_unconfirmed":{}})"},
      {r::Status{.value = StatusResponse{.nick = "anon", .relay = "down"}},
       R"({"status":{"auth_error":null,"authenticated":false,"flux":null,"focus":null,"nick":"anon","policy_notice":null,"relay":"down","rooms":[]}})"},
  };
  for (const auto& [value, text] : cases) {
    auto v = to_json_value(value);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(dump_json(*v), text);
  }
}

TEST(CmdResponse, FluxBeyond64BitsFailsOnlyInTheValueForm) {
  // Flux is an unsigned 128-bit value. The text form prints any flux in decimal, up to 2^128-1 in
  // the snapshot case.
  const std::vector<std::pair<CmdResponse, std::string>> cases = {
      {r::Whoami{.nick = "a", .fingerprint = "f", .flux = two_pow_64()},
       R"({"whoami":{"nick":"a","fingerprint":"f","flux":18446744073709551616}})"},
      {r::Status{.value = StatusResponse{.flux = two_pow_64()}},
       R"({"status":{"nick":"","focus":null,"rooms":[],"relay":"","authenticated":false,"auth_error":null,"flux":18446744073709551616,"policy_notice":null}})"},
      {r::Snapshot{.value = SnapshotResponse{.flux = ~static_cast<u128>(0)}},
       R"({"snapshot":{"nick":"","fingerprint":"","focus":null,"rooms":[],"contacts":[],"recent":{},"authenticated":false,"auth_error":null,"flux":340282366920938463463374607431768211455}})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_json_text(value), text);
    auto v = to_json_value(value);
    ASSERT_FALSE(v.has_value());
    // The value form holds at most 64 bits, and beyond that it returns "number out of range"
    // instead of a truncated number.
    EXPECT_EQ(v.error().message(), "number out of range");
    // The binary form still round-trips, so the limit belongs only to the value form.
    EXPECT_EQ(decode<CmdResponse>(encode(value)), value);
  }
  // One below the limit prints in both forms.
  CmdResponse max64 = r::Whoami{.nick = "a", .fingerprint = "f", .flux = two_pow_64() - 1};
  auto v = to_json_value(max64);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump_json(*v), R"({"whoami":{"fingerprint":"f","flux":18446744073709551615,"nick":"a"}})");
}

TEST(CmdResponse, ControlCharactersEscapeInText) {
  CmdResponse c = r::RoomLeft{.left = std::string("a\x01\"\\\b\t\n\f\r\x7f")};
  EXPECT_EQ(to_json_text(c), "{\"room_left\":{\"left\":\"a\\u0001\\\"\\\\\\b\\t\\n\\f\\r\x7f\"}}");
}

TEST(CmdResponse, NamesForDiagnostics) {
  // name() gives the alternative's type name in CamelCase, which differs from the snake_case
  // wire_name used as the JSON key.
  EXPECT_EQ(CmdResponse(r::Subscribed{}).name(), "Subscribed");
  EXPECT_EQ(CmdResponse(r::SendRelayUnconfirmed{}).name(), "SendRelayUnconfirmed");
  EXPECT_EQ(CmdResponse(r::QuietPolicy{}).name(), "QuietPolicy");
  EXPECT_EQ(CmdResponse(r::LobbyOk{}).name(), "LobbyOk");
}

}  // namespace
}  // namespace tosk_protocol
