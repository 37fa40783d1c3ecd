/*
 * Builds the Reply values the handlers return: plain text, JSON, and JSON errors shaped
 * {"ok":false,"error":{"code","msg"}}.
 */
#include "tosk_daemon/http/reply.h"

#include <nlohmann/json.hpp>

#include "tosk_protocol/codec/codec.h"

namespace tosk_daemon::http {

namespace auth {
Reply plain(unsigned status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text), false, {}};
}
}  // namespace auth

namespace bridge {

Reply json_response(unsigned status, const nlohmann::json& value) {
  std::string body;
  try {
    // nlohmann's objects are std::map: members come out sorted by name.
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    body = R"({"ok":false})";
  }
  return Reply{status, "application/json", std::move(body), false, {}};
}

Reply error_response(unsigned status, std::string_view code, std::string msg) {
  nlohmann::json v = {{"ok", false}, {"error", {{"code", std::string(code)}, {"msg", std::move(msg)}}}};
  return json_response(status, v);
}

Reply error_response(unsigned status, std::string_view code, std::string_view msg) {
  // Copies the message and uses the std::string form.
  return error_response(status, code, std::string(msg));
}

}  // namespace bridge
}  // namespace tosk_daemon::http
