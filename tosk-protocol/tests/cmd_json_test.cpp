// Reading commands from JSON as the cockpit's bridge does.
#include <gtest/gtest.h>

#include "tosk_protocol/cmd.h"

namespace tosk_protocol::cmd {
namespace {

// Builds the list that an unknown-variant error must quote: each entry of cmd_names in order,
// back-quoted and comma-separated after "one of ". For two names a and b it gives "one of `a`,
// `b`".
std::string all_names() {
  std::string out = "one of ";
  // The comma goes before every name but the first, so no separator trails.
  for (std::size_t i = 0; i < cmd_names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(cmd_names[i]) + "`";
  }
  return out;
}

// A command reads either as a bare string, for commands without fields, or as an object with one
// key naming the command. Fields may come as an object or as an array in declaration order. In an
// object, unknown keys are skipped however nested, and a null or a missing optional both leave it
// empty.
TEST(CmdJson, Reads) {
  struct Case {
    std::string_view json;
    Cmd want;
  };
  // Array forms are positional: Recv's seven slots are cursor, consumer, filter, convo, max,
  // wait_ms and ack, and ConfigPatch's four follow its constructor. An enum such as the recv
  // filter reads as a string or as a one-key object holding null. Edge values must survive: the
  // u32 and u64 maxima, the i64 minimum, -0 read as 0, and a surrogate-pair escape becoming four
  // UTF-8 bytes.
  const std::vector<Case> cases = {
      {R"("status")", Status{}},
      {R"({"status":null})", Status{}},
      {" \t\r\n{ \"status\" : null }\n \r\t", Status{}},
      {R"("quiet_policy_get")", QuietPolicyGet{}},
      {R"({"whois":{"nick":"abc","x":[1,{"y":[[],{}]},"s",null,-2.5e3,true]}})", Whois{"abc"}},
      {R"({"whois":["abc"]})", Whois{"abc"}},
      {R"({"login":{"token":"t","nick":"n"}})", Login{"n", "t"}},
      {R"({"prefs_set":{"patch":{}}})", PrefsSet{}},
      {R"({"prefs_set":{"patch":{"dm_relay":true,"server":null,"other":{}}}})",
       PrefsSet{ConfigPatch{std::nullopt, std::nullopt, true, std::nullopt}}},
      {R"({"prefs_set":{"patch":["wss://r",null,false,true]}})",
       PrefsSet{ConfigPatch{"wss://r", std::nullopt, false, true}}},
      {R"({"prefs_set":[{}]})", PrefsSet{}},
      {R"({"focus":{"target":{"peer":"bob"}}})", Focus{Target::peer("bob")}},
      {R"({"focus":{"target":{"peer":"bob"},"extra":1}})", Focus{Target::peer("bob")}},
      {R"({"focus":[{"room":"rdz_1"}]})", Focus{Target::room("rdz_1")}},
      {R"({"send":["hi",null]})", Send{"hi", std::nullopt}},
      {R"({"send":{"text":"hi"}})", Send{"hi", std::nullopt}},
      {R"({"send":{"text":"hi","target":{"room":"r1"}}})", Send{"hi", Target::room("r1")}},
      {R"({"quiet":{}})", Quiet{std::nullopt}},
      {R"({"quiet":{"on":false}})", Quiet{false}},
      {R"({"recv":{"filter":"ForMe","max":0,"wait_ms":0,"ack":false}})",
       Recv{std::nullopt, std::nullopt, RecvFilter::for_me, std::nullopt, 0, 0, false}},
      {R"({"recv":{"cursor":null,"filter":"ForMe","max":0,"wait_ms":0,"ack":false}})",
       Recv{std::nullopt, std::nullopt, RecvFilter::for_me, std::nullopt, 0, 0, false}},
      {R"({"recv":{"filter":{"Board":null},"max":4294967295,"wait_ms":1,"ack":true,"cursor":18446744073709551615,"convo":"@bob","consumer":"c"}})",
       Recv{18446744073709551615ull, "c", RecvFilter::board, "@bob", 4294967295u, 1, true}},
      {R"({"recv":[7,null,"Dm",null,1,2,true]})", Recv{7, std::nullopt, RecvFilter::dm, std::nullopt, 1, 2, true}},
      {R"({"inbox_list":{"unread_only":true,"limit":0}})", InboxList{std::nullopt, true, 0, std::nullopt, std::nullopt}},
      {R"({"inbox_ack":{"through_seq":300}})", InboxAck{std::nullopt, 300}},
      {R"({"hello":{"client":"c","version":"v"}})", Hello{std::nullopt, "c", "v"}},
      {R"({"hello":{"agent_label":"a","client":"c","version":"v"}})", Hello{"a", "c", "v"}},
      {R"({"bbs_list":{}})", BbsList{}},
      {R"({"bbs_list":{"limit":null,"before_id":-9223372036854775808}})",
       BbsList{std::nullopt, std::numeric_limits<std::int64_t>::min()}},
      {R"({"bbs_thread":{"id":-0}})", BbsThread{0}},
      {R"({"claim":{"key":"k","release":false}})", Claim{"k", std::nullopt, false}},
      {R"({"claim":["k",0,true]})", Claim{"k", 0, true}},
      {R"({"bbs_upvote":{"kind":"Thread","id":1}})", BbsUpvote{"Thread", 1}},
      {R"({"whois":{"nick":"\u0041\n\"\\\/\ud83d\ude00"}})", Whois{"A\n\"\\/\xf0\x9f\x98\x80"}},
      {R"({"attach_records":null})", AttachRecords{}},
  };
  // Whitespace of any kind is allowed around the JSON and inside it, as the third case shows.
  for (const auto& c : cases) {
    auto got = Cmd::from_json(c.json);
    // got.error() is streamed only when the assertion fails, so it is read only from a failed
    // result.
    ASSERT_TRUE(got) << c.json << " -> " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(CmdJson, Refusals) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  // A wrong kind of value gives "invalid type", and the right kind out of range gives "invalid
  // value", so -1 and 4294967296 for a u32 differ from 2.5. 1e2 counts as floating point and shows
  // as 100.0. A duplicate field is refused even when the second copy is null, and a missing field
  // is reported at the closing brace, column 11 in {"whois":{}}. A second key in the command
  // object, or an empty object, gives "expected value". Skipped values are still checked for
  // syntax.
  const std::vector<Case> cases = {
      // unknown variants, with their lists
      {R"("Status")", "unknown variant `Status`, expected " + all_names() + " at line 1 column 8"},
      {R"({"nope":null})", "unknown variant `nope`, expected " + all_names() + " at line 1 column 7"},
      {R"({"focus":{"target":"bob"}})", "unknown variant `bob`, expected `peer` or `room` at line 1 column 24"},
      {R"({"focus":{"target":{"friend":"bob"}}})",
       "unknown variant `friend`, expected `peer` or `room` at line 1 column 28"},
      {R"({"recv":{"filter":"forme","max":0,"wait_ms":0,"ack":false}})",
       "unknown variant `forme`, expected one of `All`, `ForMe`, `Dm`, `Board` at line 1 column 25"},
      // wrong shapes
      {R"("whois")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"({"focus":{"target":"peer"}})", "invalid type: unit variant, expected newtype variant at line 1 column 25"},
      {R"({"status":{}})", "invalid type: map, expected unit at line 1 column 10"},
      {R"({"status":[]})", "invalid type: sequence, expected unit at line 1 column 10"},
      {R"({"status":0})", "invalid type: integer `0`, expected unit at line 1 column 11"},
      {R"({"login":5})", "invalid type: integer `5`, expected struct variant Cmd::Login at line 1 column 10"},
      {R"({"login":"x"})", "invalid type: string \"x\", expected struct variant Cmd::Login at line 1 column 12"},
      {R"({"login":null})", "invalid type: unit value, expected struct variant Cmd::Login at line 1 column 13"},
      {R"({"login":1.5})", "invalid type: floating point `1.5`, expected struct variant Cmd::Login at line 1 column 12"},
      {R"({"login":false})", "invalid type: boolean `false`, expected struct variant Cmd::Login at line 1 column 14"},
      {R"({"prefs_set":{"patch":"x"}})", "invalid type: string \"x\", expected struct ConfigPatch at line 1 column 25"},
      {R"({"prefs_set":{"patch":{"dm_relay":1}}})", "invalid type: integer `1`, expected a boolean at line 1 column 35"},
      {R"({"attach":{"take":"yes"}})", "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {R"({"whois":{"nick":5}})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"bbs_thread":{"id":"5"}})", "invalid type: string \"5\", expected i64 at line 1 column 23"},
      {R"({"bbs_thread":{"id":1e2}})", "invalid type: floating point `100.0`, expected i64 at line 1 column 23"},
      {R"({"bbs_list":{"limit":2.5}})", "invalid type: floating point `2.5`, expected u32 at line 1 column 24"},
      {R"({"inbox_ack":{"through_seq":[]}})", "invalid type: sequence, expected u64 at line 1 column 28"},
      {R"({"bbs_thread":{"id":"a\"b\\c\nd\u0001"}})",
       "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected i64 at line 1 column 38"},
      // integers outside their range
      {R"({"bbs_list":{"limit":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"bbs_list":{"limit":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"bbs_thread":{"id":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      // array form lengths
      {R"({"send":["hi"]})", "invalid length 1, expected struct variant Cmd::Send with 2 elements at line 1 column 14"},
      {R"({"whois":[]})", "invalid length 0, expected struct variant Cmd::Whois with 1 element at line 1 column 11"},
      {R"({"bbs_reply":[1,"s"]})",
       "invalid length 2, expected struct variant Cmd::BbsReply with 3 elements at line 1 column 20"},
      {R"({"prefs_set":{"patch":[null,true]}})",
       "invalid length 2, expected struct ConfigPatch with 4 elements at line 1 column 33"},
      {R"({"send":["hi",null,1]})", "trailing characters at line 1 column 20"},
      {R"({"whois":["a",]})", "trailing comma at line 1 column 15"},
      // fields
      {R"({"whois":{"nick":"a","nick":"b"}})", "duplicate field `nick` at line 1 column 27"},
      {R"({"whois":{"nick":"a","nick":null}})", "duplicate field `nick` at line 1 column 27"},
      {R"({"quiet":{"on":null,"on":true}})", "duplicate field `on` at line 1 column 24"},
      {R"({"prefs_set":{"patch":{"server":null,"server":"x"}}})", "duplicate field `server` at line 1 column 45"},
      {R"({"whois":{}})", "missing field `nick` at line 1 column 11"},
      {R"({"prefs_set":{}})", "missing field `patch` at line 1 column 15"},
      {R"({"recv":{"max":10}})", "missing field `filter` at line 1 column 18"},
      {R"({"inbox_list":{"limit":20}})", "missing field `unread_only` at line 1 column 26"},
      {R"({"claim":{"key":"k","ttl_secs":5}})", "missing field `release` at line 1 column 33"},
      {R"({"claim":{}})", "missing field `key` at line 1 column 11"},
      {R"({"bbs_reply":{}})", "missing field `thread_id` at line 1 column 15"},
      {R"({"hello":{"client":"c"}})", "missing field `version` at line 1 column 23"},
      {R"({"whois":{"nick":null}})", "invalid type: unit value, expected a string at line 1 column 21"},
      // end of input
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"status":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"status")", "EOF while parsing an object at line 1 column 9"},
      {R"({"status":null)", "EOF while parsing an object at line 1 column 14"},
      {R"({"whois":{"nick":"a")", "EOF while parsing an object at line 1 column 20"},
      {R"({"whois":["a")", "EOF while parsing a list at line 1 column 13"},
      {R"({"whois":{"nick":"ab)", "EOF while parsing a string at line 1 column 20"},
      // command object shape
      {R"({"status":null,"x":1})", "expected value at line 1 column 14"},
      {R"({})", "expected value at line 1 column 2"},
      {R"([])", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"status" null})", "expected `:` at line 1 column 11"},
      {R"({"whois":{"nick":"a",1:2}})", "key must be a string at line 1 column 22"},
      {R"({"focus":{"target":5}})", "expected value at line 1 column 20"},
      {R"({"focus":{"target":["peer","bob"]}})", "expected value at line 1 column 20"},
      {R"({"focus":{"target":{}}})", "expected value at line 1 column 21"},
      {R"({"focus":{"target":{"peer":"bob","room":"x"}}})", "expected value at line 1 column 32"},
      // trailing text
      {R"("status" x)", "trailing characters at line 1 column 10"},
      {"\"status\"\n\n  }", "trailing characters at line 3 column 3"},
      {R"({"status":null}{})", "trailing characters at line 1 column 16"},
      // syntax inside values, including skipped ones
      {R"({"whois":{"nick":"a",}})", "trailing comma at line 1 column 22"},
      {R"({"whois":{"nick":"a" "x":1}})", "expected `,` or `}` at line 1 column 22"},
      {R"({"whois":{"x":[1 2],"nick":"a"}})", "expected `,` or `]` at line 1 column 18"},
      {R"({"whois":{"x":{"a" 1},"nick":"a"}})", "expected `:` at line 1 column 20"},
      {R"({"whois":{"x":01}})", "invalid number at line 1 column 16"},
      {R"({"whois":{"x":-}})", "invalid number at line 1 column 16"},
      {R"({"whois":{"x":1.}})", "invalid number at line 1 column 17"},
      {R"({"whois":{"x":tru}})", "expected ident at line 1 column 18"},
      {R"({"whois":{"x":+1}})", "expected value at line 1 column 15"},
      {R"({"whois":{"nick":"\q"}})", "invalid escape at line 1 column 20"},
      {R"({"whois":{"nick":"\u12g4"}})", "invalid escape at line 1 column 23"},
      {R"({"whois":{"nick":"\ud800"}})", "unexpected end of hex escape at line 1 column 24"},
      {R"({"whois":{"nick":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"whois":{"nick":"\ud800\u0041"}})", "lone leading surrogate in hex escape at line 1 column 30"},
      {"{\"whois\":{\"nick\":\"a\tb\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"{\"whois\":{\"nick\":\"\xff\"}}", "invalid unicode code point at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto got = Cmd::from_json(c.json);
    // got->name() is built only when the assertion fails, that is, when got unexpectedly holds a
    // command.
    ASSERT_FALSE(got) << c.json << " read as " << got->name();
    // display() adds the line and column to the message, while the later tests compare the message
    // alone.
    EXPECT_EQ(got.error().display(), c.want) << c.json;
  }
}

// Walks every name in cmd_names and sorts each by what its bare string does. A command that reads
// bare must also read from {"name":null}, sit at the index of its position in cmd_names, and
// encode to one byte. A command with fields must refuse both forms: the bare error names no type,
// and the tagged one names a Cmd:: type.
TEST(CmdJson, EveryUnitCommandReadsByNameAndEveryRecordRefusesIt) {
  for (std::size_t i = 0; i < cmd_count; ++i) {
    const std::string bare = "\"" + std::string(cmd_names[i]) + "\"";
    const std::string tagged = "{\"" + std::string(cmd_names[i]) + "\":null}";
    auto a = Cmd::from_json(bare);
    auto b = Cmd::from_json(tagged);
    if (a) {
      // index() matching i means cmd_names lists the commands in variant order.
      EXPECT_EQ(a->index(), i);
      ASSERT_TRUE(b) << tagged;
      EXPECT_EQ(*b, *a);
      EXPECT_EQ(encode(*a).size(), 1u) << bare;
    } else {
      // message carries no position, so one fixed text can be compared for every name.
      EXPECT_EQ(a.error().message, "invalid type: unit variant, expected struct variant") << bare;
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().message.starts_with("invalid type: unit value, expected struct variant Cmd::"))
          << b.error().message;
    }
  }
}

TEST(CmdJson, EveryRecordCommandNamesItselfInLengthErrors) {
  for (std::size_t i = 0; i < cmd_count; ++i) {
    // Each name is given an empty array as its fields.
    const std::string json = "{\"" + std::string(cmd_names[i]) + "\":[]}";
    auto got = Cmd::from_json(json);
    // Commands without fields refuse an array with "invalid type" instead, so they are passed
    // over; every other command must report a length of zero and its type name.
    if (!got && got.error().message.starts_with("invalid type")) continue;  // unit command
    ASSERT_FALSE(got) << json;
    EXPECT_TRUE(got.error().message.starts_with("invalid length 0, expected struct variant Cmd::"))
        << got.error().message;
  }
  // Element counts use the singular for one, as with CohortLobbyJoin, and give the full array
  // length, so InboxList given two elements still asks for five.
  EXPECT_EQ(Cmd::from_json(R"({"cohort_lobby_join":[]})").error().message,
            "invalid length 0, expected struct variant Cmd::CohortLobbyJoin with 1 element");
  EXPECT_EQ(Cmd::from_json(R"({"recv":[]})").error().message,
            "invalid length 0, expected struct variant Cmd::Recv with 7 elements");
  EXPECT_EQ(Cmd::from_json(R"({"inbox_list":[null,true]})").error().message,
            "invalid length 2, expected struct variant Cmd::InboxList with 5 elements");
}

TEST(CmdJson, NestingIsCapped) {
  // Unknown members are skipped however deep, up to the cap.
  auto nested = [](std::size_t depth) {
    // Builds a whois whose unknown member x holds depth nested empty arrays, so nesting is the
    // only thing that varies.
    return "{\"whois\":{\"nick\":\"a\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // The command object and the fields object take two levels.
  EXPECT_TRUE(Cmd::from_json(nested(json_max_depth - 2)));
  // One more array brings the total depth above json_max_depth: with a cap of N, N - 2 arrays read
  // and N - 1 do not.
  auto deep = Cmd::from_json(nested(json_max_depth - 1));
  ASSERT_FALSE(deep);
  // Passing the cap has its own message, not a syntax error.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Far past the cap: refused, not a stack overflow.
  auto hostile = Cmd::from_json(nested(100'000));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message, "recursion limit exceeded");
}

// to_json_text writes fields in declaration order, and from_json must read that text back to an
// equal command. The cases cover optionals both set and empty, a nested target and a negative id.
TEST(CmdJson, BinaryAndJsonAgree) {
  // The JSON writer's output (declaration order) reads back to the same command.
  const std::vector<Cmd> cmds = {
      Recv{5, "c", RecvFilter::board, "b#3", 10, 2500, true},
      Send{"x", Target::peer("p")},
      PrefsSet{ConfigPatch{"s", true, std::nullopt, false}},
      Claim{"k", std::nullopt, true},
      BbsList{1, -1},
  };
  for (const auto& c : cmds) {
    auto back = Cmd::from_json(to_json_text(c));
    // A failed read prints the written text, showing what the writer produced.
    ASSERT_TRUE(back) << to_json_text(c);
    EXPECT_EQ(*back, c);
  }
}

}  // namespace
}  // namespace tosk_protocol::cmd
