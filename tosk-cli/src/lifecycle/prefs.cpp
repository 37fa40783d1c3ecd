/*
 * Reads boolean preferences from the configuration through a table of member pointers. With no
 * name, it returns a JSON object of all three in any format. A named preference gets one line in
 * human format, or a one-key object otherwise.
 */
#include "tosk_cli/lifecycle/prefs.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tosk_cli::lifecycle::prefs {

namespace {

struct Readable {
  std::string_view name;
  bool tosk_config::Config::*field;
};

// Adding a preference takes a row here plus the readable list in the error text below.
constexpr std::array<Readable, 3> readable{{{"dm_relay", &tosk_config::Config::dm_relay},
                                            {"remember_login", &tosk_config::Config::remember_login},
                                            {"agent_events", &tosk_config::Config::agent_events}}};

}  // namespace

tosk_protocol::Result<report::Report> run(ctx::Format format, const std::optional<std::string>& name,
                                          const tosk_config::Env& env) {
  const auto cfg = tosk_config::Config::load_or_default(env);
  if (!name) {
    auto all = tosk_protocol::Json::object();
    for (const auto& r : readable) all[std::string(r.name)] = cfg.*r.field;
    return report::JsonValue{std::move(all)};
  }
  std::string key = *name;
  // Dashes become underscores, so "remember-login" finds remember_login.
  std::ranges::replace(key, '-', '_');
  // ranges::find compares each row's name through the projection. Failing that, it returns end().
  const auto* row = std::ranges::find(readable, std::string_view(key), &Readable::name);
  if (row == readable.end())
    return tosk_protocol::fail("unknown_preference",
                               "unknown preference `" + *name + "` \xE2\x80\x94 readable: dm_relay, remember_login, agent_events");
  const bool on = cfg.*row->field;
  if (format == ctx::Format::human) return report::lines_report({std::string(row->name) + " = " + (on ? "on" : "off")});
  auto one = tosk_protocol::Json::object();
  one[std::string(row->name)] = on;
  return report::JsonValue{std::move(one)};
}

}  // namespace tosk_cli::lifecycle::prefs
