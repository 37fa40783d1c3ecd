// The entry's reading of TOSK_LOG.
#include <gtest/gtest.h>

#include "tosk_client/log_level.h"

namespace tosk_client {
namespace {

using tosk_protocol::log::Level;

TEST(LogLevel, WholeValueMustNameOneLevel) {
  struct Case {
    std::optional<std::string_view> value;
    Level want;
  };
  // Unset, empty or unrecognised values give warn. Digits 1–5 map error..trace, with at most one
  // leading '+' and leading zeros allowed ("03" gives info). 0, 6 and negative numbers give warn.
  // Names ignore case, but spaces, a '+' before a name, and filter lists give warn.
  const Case cases[] = {
      {std::nullopt, Level::warn}, {"4", Level::debug},       {"+4", Level::debug},
      {"1", Level::error},         {"5", Level::trace},       {"0", Level::warn},
      {"6", Level::warn},          {"++4", Level::warn},      {"+", Level::warn},
      {"INFO", Level::info},       {"Trace", Level::trace},   {" info", Level::warn},
      {"info ", Level::warn},      {"info,tosk=debug", Level::warn},
      {"tosk=debug", Level::warn}, {"", Level::warn},         {"+info", Level::warn},
      {"03", Level::info},         {"-3", Level::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_from_text(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace tosk_client
