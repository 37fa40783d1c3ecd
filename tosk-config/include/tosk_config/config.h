// The user's settings (`Config`) and the rules that turn them and the
// environment into the relay URL and the relay token.
//
// config.dat in the home folder holds one MessagePack map of the ten fields,
// keyed by field name, in declaration order. Reading is lenient about form
// (keys in any order, field numbers as keys, an array of values, unknown keys
// skipped) and strict about content (types, duplicates, at most ten values).
//
// `Config` is a plain value: copy it freely; it has no locks. Functions that
// read the environment take an `Env`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tosk_config/env.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"

namespace tosk_protocol::cmd {
struct ConfigPatch;
}

namespace tosk_config {

using tosk_protocol::Bytes;
using tosk_protocol::ByteView;
using tosk_protocol::Field;
using tosk_protocol::Result;
using tosk_protocol::Status;

// The built-in relay ("wss://…/ws") and STUN servers (ports 3478 and 19302).
std::string default_server();
// The host of the built-in relay ("relay.tosk.dev"), and the web origin at
// that host ("https://" and the host, no port, no path).
std::string site_host();
std::string site_origin();
std::vector<std::string> default_stun_servers();

// The name of the one variable that allows a plaintext relay URL.
inline constexpr std::string_view insecure_transport_var = "TOSK_INSECURE_TRANSPORT";

// The relay token rides the relay connection, so a URL with a scheme other
// than wss, https or memory is refused (code "insecure_transport") unless
// TOSK_INSECURE_TRANSPORT is exactly "1", which allows it with a warning in
// the log. A text without "://" has no scheme to judge and passes.
Status check_transport_security(std::string_view url, const Env& env = Env::process());

// The largest config.dat read back; a save that would write more is refused.
inline constexpr std::uint64_t config_file_limit = 1u << 20;
// A relay URL the settings take: at most this many bytes.
inline constexpr std::size_t max_server_url = 2048;

// A relay URL to store: at most `max_server_url` bytes ("invalid_url"), and
// one `check_transport_security` passes.
Status check_server(std::string_view url, const Env& env = Env::process());

struct Config {
  std::optional<std::string> nick;
  std::string server = default_server();
  bool setup_complete = false;
  std::vector<std::string> stun_servers = default_stun_servers();
  bool p2p_ipv6_only = false;
  bool remember_login = true;
  std::vector<std::string> disabled_hosts;
  bool notifications = false;
  bool dm_relay = true;
  bool agent_events = false;

  static constexpr std::size_t field_count = 10;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &Config::nick},
                      Field{"server", &Config::server},
                      Field{"setup_complete", &Config::setup_complete},
                      Field{"stun_servers", &Config::stun_servers},
                      Field{"p2p_ipv6_only", &Config::p2p_ipv6_only},
                      Field{"remember_login", &Config::remember_login},
                      Field{"disabled_hosts", &Config::disabled_hosts},
                      Field{"notifications", &Config::notifications},
                      Field{"dm_relay", &Config::dm_relay},
                      Field{"agent_events", &Config::agent_events}};
  }

  // ---- config.dat ----------------------------------------------------------

  // config.dat from the home folder. A missing or unreadable file gives the
  // defaults silently; an undecodable one logs "corrupt config.dat; using
  // defaults" and gives the defaults; the file itself is left alone.
  static Config load_or_default(const Env& env = Env::process());
  // Writes config.dat; the nick is left out (nil) unless `remember_login`.
  // Settings whose encoding is over `config_file_limit` are refused
  // ("too_large") and nothing is written: the next start would not read them.
  Status save(const Env& env = Env::process()) const;

  // The ten-entry MessagePack map, exactly as saved (nick included).
  Result<Bytes> to_msgpack() const;
  // Any MessagePack input that satisfies the reading rules; trailing bytes
  // are ignored. Keys a file leaves out take their "absent" values, which
  // differ from the defaults above in one place: `remember_login` is false.
  static Result<Config> from_msgpack(ByteView bytes);

  // The structure dump shown for editing: "Config {", one line per field in
  // declaration order, "}". Nothing is withheld.
  std::string to_text() const;

  // ---- relay ---------------------------------------------------------------

  // TOSK_SERVER when set (valid UTF-8, used unchanged), else `server` when
  // non-empty, else the built-in relay.
  std::string server_url(const Env& env = Env::process()) const;
  // The URL the daemon dials: `server_url` after the transport check, with
  // "wss://" put in front when it has no scheme and the path "/ws" when it
  // has none, in canonical form.
  Result<std::string> relay_ws_url(const Env& env = Env::process()) const;
  // TOSK_RELAY_TOKEN when set, else the token of the stored credentials
  // (read from disk now) when non-empty and stored for `nick`. A login
  // stored for another nick (or with no nick set) is ignored with a warning:
  // the user signs in again.
  std::optional<std::string> relay_token(const Env& env = Env::process()) const;

  // Replaces `server` only when the URL passes `check_server`.
  Status set_server(std::string url, const Env& env = Env::process());

  // Each present member of the patch replaces its field. The server is taken
  // unchanged: the transport check runs whenever the URL is dialled.
  void apply_patch(const tosk_protocol::cmd::ConfigPatch& patch);

  void set_nick(std::optional<std::string> n) { nick = std::move(n); }
  void set_disabled_hosts(std::vector<std::string> hosts) { disabled_hosts = std::move(hosts); }

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tosk_config
