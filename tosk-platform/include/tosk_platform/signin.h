// Exchanging a one-time sign-in key ("tosk_" and 64 hex digits, issued by
// the relay's web pages) for a nick, its class and a relay session token.
// Storing the result is the caller's business. `redeem` blocks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tosk_config/env.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::signin {

struct Redeemed {
  std::string nick;
  std::string klass;  // "identity" when the relay names none
  std::string token;
  friend bool operator==(const Redeemed&, const Redeemed&) = default;
};

// "{label} on {host name}" when `hostname_file` holds a non-blank name,
// else `label` alone.
std::string device_label(std::string_view label, const std::filesystem::path& hostname_file = "/etc/hostname");

// POST {relay origin}/auth/signin/redeem with {"device","key"}. The relay's
// own refusal text comes back unchanged; neither the key nor the token ever
// appears in an error.
tosk_protocol::Result<Redeemed> redeem(std::string_view key, std::string_view device,
                                       const tosk_config::Env& env = tosk_config::Env::process());

}  // namespace tosk_platform::signin
