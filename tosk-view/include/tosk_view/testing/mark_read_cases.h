// Test support: the shared table of inbox read-marking cases
// (testdata/view/mark_read_target.json), read by every consumer of the rule.
// Header-only; for tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tosk_protocol/records_inbox.h"
#include "tosk_view/testing/golden.h"

namespace tosk_view::testing {

struct MarkReadCase {
  std::string name;
  std::string typed;  // the conversation as the user typed it
  std::vector<tosk_protocol::InboxMessage> listing;
  std::vector<tosk_protocol::InboxMessage> unread;
  std::optional<std::uint64_t> answer;
};

// Entries [first seq, last seq, conversation key] spelled out one by one.
inline std::vector<tosk_protocol::InboxMessage> expand_seq_ranges(const nlohmann::json& ranges) {
  std::vector<tosk_protocol::InboxMessage> out;
  for (const auto& r : ranges) {
    for (std::uint64_t s = r[0].get<std::uint64_t>(); s <= r[1].get<std::uint64_t>(); ++s) {
      out.push_back(tosk_protocol::InboxMessage{.seq = s, .convo = r[2].get<std::string>()});
    }
  }
  return out;
}

inline std::vector<MarkReadCase> mark_read_cases() {
  const auto table = nlohmann::json::parse(read_file(golden_path("mark_read_target.json")));
  std::vector<MarkReadCase> out;
  for (const auto& c : table["cases"]) {
    out.push_back(MarkReadCase{
        .name = c["name"].get<std::string>(),
        .typed = c["typed"].get<std::string>(),
        .listing = expand_seq_ranges(c["listing"]),
        .unread = expand_seq_ranges(c["unread"]),
        .answer = c["answer"].is_null() ? std::nullopt : std::optional(c["answer"].get<std::uint64_t>()),
    });
  }
  return out;
}

}  // namespace tosk_view::testing
