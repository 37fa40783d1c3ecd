// Who may use the cockpit: the port it listens on, the per-run token, and the
// checks every request passes before a handler sees it (loopback Host, a
// same-origin Origin, and on the API the token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_daemon/http/web.h"

namespace tosk_daemon::http {

inline constexpr std::uint16_t default_port = 7737;

// TOSK_HTTP_PORT as given (none when unset): 7737 when unset; trimmed
// decimal with an optional "+"; 0 is off; anything else is off with a warning.
std::optional<std::uint16_t> resolve_port_from(const std::optional<std::string>& value);
std::optional<std::uint16_t> resolve_port();

namespace auth {

// 32 random bytes as 64 lower-case hex digits.
std::string new_token();

// 127.0.0.1, localhost or [::1], byte for byte, alone or followed by ":"
// and `port` in decimal; the value is read whole.
bool host_allowed(std::string_view host, std::uint16_t port);

// A header value as the checks read it: empty when missing or when it holds
// a byte other than a tab or 32..126.
std::string header_text(const std::optional<std::string>& value);

// 403 "forbidden host", or none when the request may go on. `port` is the
// cockpit's own. A request that carried more than one Host has none here.
std::optional<Reply> require_local_host(const Request& req, std::uint16_t port);
// 403 "forbidden origin" for an Origin other than "http://" + the Host; a
// request without Origin (not from a page) passes.
std::optional<Reply> require_same_origin(const Request& req);
// 401 unless X-Tosk-Token equals `token` (BLAKE3 digests compared).
std::optional<Reply> require_token(std::string_view token, const Request& req);

}  // namespace auth
}  // namespace tosk_daemon::http
