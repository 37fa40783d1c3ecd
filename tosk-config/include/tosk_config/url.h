// A small parser for the absolute URLs the relay is reached at
// ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"). It lower-cases
// scheme and host, drops a port that is the scheme's default, and
// percent-encodes spaces, control characters and non-ASCII bytes in path,
// query and fragment, so the serialised form is canonical. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_config {

struct Url {
  std::string scheme;    // lower case, without "://"
  std::string userinfo;  // before "@", kept as written; empty when absent
  std::string host;      // lower case; an IPv6 literal without brackets
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;      // "" or beginning with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The scheme's port when none is given (443 for wss and https, 80 for ws
  // and http), or none for other schemes.
  std::optional<std::uint16_t> port_or_default() const;
  std::string serialize() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// Fails with code "invalid_url" and a short reason ("relative URL without a
// base", "empty host", "invalid port number", "invalid domain character",
// "invalid IPv6 address").
tosk_protocol::Result<Url> parse_url(std::string_view text);

}  // namespace tosk_config
