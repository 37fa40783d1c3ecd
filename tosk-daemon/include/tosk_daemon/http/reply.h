// The small reply builders every cockpit handler answers through.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "tosk_daemon/http/web.h"

namespace tosk_daemon::http {

namespace auth {
// "text/plain; charset=utf-8".
Reply plain(unsigned status, std::string_view text);
}  // namespace auth

namespace bridge {
// Compact JSON, objects with their members sorted; `{"ok":false}` when the
// value does not encode.
Reply json_response(unsigned status, const nlohmann::json& value);
// {"error":{"code","msg"},"ok":false}.
Reply error_response(unsigned status, std::string_view code, std::string_view msg);
Reply error_response(unsigned status, std::string_view code, std::string msg);
}  // namespace bridge

}  // namespace tosk_daemon::http
