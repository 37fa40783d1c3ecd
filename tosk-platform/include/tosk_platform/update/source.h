// Where self-update looks and what it judges: the relay's HTTPS origin, the
// release manifest, version comparison, the platform id and the asset URL.
// Pure functions except `resolve` (reads the settings) and `fetch` (blocks on
// the network).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_config/env.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/error.h"

namespace tosk_platform::update {

using tosk_config::Env;
using tosk_protocol::Result;
using tosk_protocol::Status;

// The built-in release site; `TOSK_RELEASE_BASE` replaces it.
inline constexpr std::string_view builtin_release_base = "https://releases.tosk.dev/latest";

namespace relay_url {
// The relay's HTTPS origin: ws(s) becomes http(s), a text without a scheme
// gets https, and only scheme, host and a non-default port remain.
std::string normalize_to_https(std::string_view url);
// The origin of `url`, or of the configured relay when none is given.
std::string resolve(const std::optional<std::string>& url, const Env& env = Env::process());
}  // namespace relay_url

// Downloaded code comes only over https unless TOSK_INSECURE_TRANSPORT is
// exactly "1"; a URL without a scheme is refused. Checked before any request.
Status check_update_url(std::string_view url, const Env& env = Env::process());
bool allow_plain_http(const Env& env = Env::process());

namespace manifest {
struct Manifest {
  std::string latest;
  std::map<std::string, std::string> blake3;  // platform id -> hex digest
  static constexpr auto fields() {
    return std::tuple{tosk_protocol::Field{"latest", &Manifest::latest},
                      tosk_protocol::Field{"blake3", &Manifest::blake3}};
  }
  static constexpr std::string_view type_name = "Manifest";
};
inline constexpr std::size_t body_cap = 65536;
Result<Manifest> parse(std::string_view text);
// GET "{origin}/version".
Result<Manifest> fetch(std::string_view origin, const Env& env = Env::process());
}  // namespace manifest

namespace version {
std::optional<std::uint64_t> parse_leading_u64(std::string_view part);
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_triple(std::string_view v);
// Newer by (major, minor, patch); texts that do not parse: whether they differ.
bool is_upgrade_available(std::string_view current, std::string_view latest);
}  // namespace version

namespace platform {
// This host's release platform id.
Result<std::string> detect();
}  // namespace platform

}  // namespace tosk_platform::update
