/*
 * Checks the command-to-capability mapping for every command variant, and checks send's
 * target-and-focus rules as a table through both public functions.
 */
#include "tosk_policy/command.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace tosk_policy::command {
namespace {

namespace cmd = tosk_protocol::cmd;
namespace convo = tosk_protocol::convo;
using tosk_protocol::Convo;
using C = Capability;

// One default value of every command, in index order.
std::vector<cmd::Cmd> every_command() {
  // The pack expansion default-constructs each variant alternative from 0 to cmd_count - 1, so a
  // newly added command is covered automatically. If a command is missing from the expected map,
  // expected.at throws.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<cmd::Cmd>{cmd::Cmd(std::variant_alternative_t<I, cmd::Cmd::variant_type>{})...};
  }(std::make_index_sequence<cmd::cmd_count>{});
}

TEST(CapabilityOf, EveryCommand) {
  // Row order here does not matter, because each command is looked up by name.
  const std::map<std::string_view, Capability> expected = {
      {"subscribe", C::read},          {"shutdown", C::admin},        {"status", C::read},
      {"whoami", C::read},             {"id_card", C::read},          {"snapshot", C::read},
      {"login", C::identity},          {"logout", C::identity},       {"whois", C::read},
      {"bbs_post", C::send_bbs},       {"bbs_list", C::read},         {"bbs_subscribe", C::read},
      {"bbs_reply", C::send_bbs},      {"bbs_upvote", C::send_bbs},   {"bbs_thread", C::read},
      {"room_new", C::room_create},    {"room_accept", C::room_accept}, {"room_leave", C::send_room},
      {"room_destroy", C::moderate},   {"room_list", C::read},        {"room_messages", C::read},
      {"room_transcript", C::read},    {"lobby_join", C::send_lobby}, {"lobby_leave", C::send_lobby},
      {"lobby_current", C::read},      {"send", C::send_bbs},         {"net_diag", C::read},
      {"inbox", C::read},              {"focus", C::read},            {"quiet", C::read},
      {"prefs_set", C::admin},         {"contact_add", C::contacts_write},
      {"contact_remove", C::contacts_write}, {"contacts_list", C::read},
      {"file_send", C::file_send},     {"file_list", C::read},        {"file_accept", C::file_accept},
      {"file_reject", C::read},        {"file_cancel", C::read},      {"attach", C::read},
      {"detach", C::read},             {"inbox_list", C::read},       {"hello", C::read},
      {"policy_pending", C::read},     {"policy_decide", C::admin},   {"inbox_ack", C::read}, {"inbox_mark", C::read},
      {"recv", C::read},               {"contact_verify", C::contacts_write},
      {"bbs_delete", C::send_bbs},     {"attach_records", C::read},   {"events_snapshot", C::read},
      {"claim", C::claim},             {"claims", C::read},           {"cohort_lobby_join", C::send_lobby},
      {"quiet_policy_get", C::read},   {"quiet_policy_set", C::settings},
  };
  const auto commands = every_command();
  // Both counts are pinned. A repeated key in the map initializer would leave the map smaller, so
  // together these asserts keep the table one-to-one with the commands.
  ASSERT_EQ(commands.size(), 57u);
  ASSERT_EQ(expected.size(), 57u);
  // A default Send has no target, so with no focus it must map to send_bbs, as listed.
  for (const auto& c : commands) {
    // No focus: `send` without a target is a board post.
    EXPECT_EQ(name(capability_of(c, std::nullopt)), name(expected.at(c.name()))) << c.name();
  }
  // Only `send` reads the focus.
  const std::optional<Convo> focus = Convo(convo::Dm{"bob"});
  // A Dm focus may change only `send`, which becomes send_dm; every other command must keep its
  // fixed capability.
  for (const auto& c : commands) {
    const C want = c.is<cmd::Send>() ? C::send_dm : expected.at(c.name());
    EXPECT_EQ(name(capability_of(c, focus)), name(want)) << c.name();
  }
}

TEST(SendCapability, TargetAndFocusTable) {
  struct Case {
    std::optional<cmd::Target> target;
    std::optional<Convo> focus;
    Capability cap;
  };
  // Example rows: a peer target stays a DM even with room-like text such as "#12". Text that fails
  // to parse as a Room or Cohort id falls to send_room.
  const std::vector<Case> cases = {
      {cmd::Target::peer("bob"), std::nullopt, C::send_dm},
      {cmd::Target::peer("#12"), std::nullopt, C::send_dm},
      {cmd::Target::room("#12"), std::nullopt, C::send_lobby},
      {cmd::Target::room("c#3"), std::nullopt, C::send_lobby},
      {cmd::Target::room("rdz_00112233445566778899aabbccddeeff"), std::nullopt, C::send_room},
      {cmd::Target::room("#x"), std::nullopt, C::send_room},   // does not parse
      {cmd::Target::room("c#"), std::nullopt, C::send_room},
      {cmd::Target::room(""), std::nullopt, C::send_room},
      {cmd::Target::room("b#4"), std::nullopt, C::send_room},  // a rendezvous name
      // A target wins over the focus.
      {cmd::Target::room("#12"), Convo(convo::Dm{"bob"}), C::send_lobby},
      {cmd::Target::peer("bob"), Convo(convo::Room{1}), C::send_dm},
      // No target: the focus decides.
      {std::nullopt, Convo(convo::Bbs{}), C::send_bbs},
      {std::nullopt, Convo(convo::Room{7}), C::send_lobby},
      {std::nullopt, Convo(convo::Rendezvous{"rdz_ab"}), C::send_room},
      {std::nullopt, Convo(convo::Dm{"bob"}), C::send_dm},
      {std::nullopt, Convo(convo::Cohort{2}), C::send_lobby},
      {std::nullopt, Convo(convo::CohortBoard{2}), C::send_bbs},
      {std::nullopt, std::nullopt, C::send_bbs},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(name(send_capability(cases[i].target, cases[i].focus)), name(cases[i].cap))
        << "case " << i;
    // The same case is also run through capability_of with a Send carrying that target, so both
    // entry points must agree.
    const cmd::Cmd send = cmd::Send{.text = "hi", .target = cases[i].target};
    EXPECT_EQ(capability_of(send, cases[i].focus), cases[i].cap) << "case " << i;
  }
}

}  // namespace
}  // namespace tosk_policy::command
