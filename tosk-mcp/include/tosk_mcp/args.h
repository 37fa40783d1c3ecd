// The tools' argument records and their readers. A reader takes the call's
// `arguments` member (absent counts as an empty object), ignores members it
// does not name, treats null as absent for `target`, `convo` and `limit`, and
// refuses anything else it cannot read with -32602 "failed to deserialize
// parameters: {reason}". Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tosk_mcp/rpc_error.h"

namespace tosk_mcp {

struct SayArgs {
  std::optional<std::string> target;
  std::string text;
};

struct DmArgs {
  std::string nick;
  std::string text;
};

struct InboxArgs {
  std::optional<std::string> convo;
  bool unread_only = false;
  std::optional<std::uint32_t> limit;
};

struct WhoisArgs {
  std::string nick;
};

struct PostArgs {
  std::string subject;
  std::string text;
};

struct ReplyArgs {
  std::int64_t thread = 0;
  std::string subject;
  std::string text;
};

template <class T>
using ArgsResult = std::expected<T, RpcError>;

// `args` is the call's `arguments` member, or null when it had none.
ArgsResult<SayArgs> read_say_args(const nlohmann::json& args);
ArgsResult<DmArgs> read_dm_args(const nlohmann::json& args);
ArgsResult<InboxArgs> read_inbox_args(const nlohmann::json& args);
ArgsResult<WhoisArgs> read_whois_args(const nlohmann::json& args);
ArgsResult<PostArgs> read_post_args(const nlohmann::json& args);
ArgsResult<ReplyArgs> read_reply_args(const nlohmann::json& args);

}  // namespace tosk_mcp
