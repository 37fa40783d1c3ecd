// The cockpit discovery file "http.json" beside config.dat: the loopback port
// and per-run token of the daemon's web cockpit, for other local programs.
// Written 0600 (the token admits requests). Thread-safe; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_config/env.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::discovery {

using tosk_config::Env;

struct Discovery {
  std::uint16_t port = 0;
  std::string token;

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"port", &Discovery::port},
                      tosk_protocol::Field{"token", &Discovery::token}};
  }
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// Left in the file instead while a daemon runs whose cockpit could not
// listen, so that `tosk web` can say why there is none: the port asked for,
// whether another program holds it, and the system's reason. It has no
// "token": a reader of `Discovery` finds no cockpit in it.
struct BindFailure {
  std::uint16_t port = 0;
  bool port_taken = false;
  std::string bind_error;

  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"port", &BindFailure::port},
                      tosk_protocol::Field{"port_taken", &BindFailure::port_taken},
                      tosk_protocol::Field{"bind_error", &BindFailure::bind_error}};
  }
  friend bool operator==(const BindFailure&, const BindFailure&) = default;
};

// The folder of config.dat joined with "http.json".
std::filesystem::path discovery_path(const Env& env = Env::process());

// {"port":<n>,"token":"<text>"}: compact, no line break.
std::string to_json(const Discovery& d);
// An object with "port" (0 to 65535) and "token" (a string) in any order,
// other members ignored, or the array [port, token]. Duplicate or missing
// members fail ("duplicate field `{}`", "missing field `{}`"); white space
// may surround the value, nothing else may follow it.
tosk_protocol::Result<Discovery> from_json(std::string_view text);

tosk_protocol::Status write_discovery(std::uint16_t port, std::string_view token,
                                      const Env& env = Env::process());
// Nothing when the file is missing, unreadable or invalid; no message.
std::optional<Discovery> read_discovery(const Env& env = Env::process());

// {"port":<n>,"port_taken":<bool>,"bind_error":"<text>"}, 0600 like the
// discovery it replaces.
tosk_protocol::Status write_bind_failure(const BindFailure& failure, const Env& env = Env::process());
// An object with those three members (others ignored) and no "token";
// nothing for a discovery, a missing file or any other text.
std::optional<BindFailure> read_bind_failure(const Env& env = Env::process());

}  // namespace tosk_platform::discovery
