// Feeds arbitrary bytes to the web cockpit's request checks (Host, Origin,
// token, port value) and to the reader of the kernel's TCP socket tables;
// any crash or sanitizer report is a fault. The checks must also agree
// with themselves: an allowed host never yields a 403.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tosk_daemon/http/auth.h"
#include "tosk_daemon/http/peer_uid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = tosk_daemon::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: a header value; after it: a socket table.
  const auto cut = text.find('\0');
  const std::string head(text.substr(0, cut));
  const std::string_view table = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

  http::Request req{"GET", "/api/status", head, head, head, {}};
  const bool allowed = http::auth::host_allowed(http::auth::header_text(req.host), 7737);
  if (allowed == static_cast<bool>(http::auth::require_local_host(req, 7737))) std::abort();
  (void)http::auth::require_same_origin(req);
  (void)http::auth::require_token(std::string(64, 'a'), req);
  (void)http::resolve_port_from(head);

  const auto client = http::peer::v4({127, 0, 0, 1}, 40000);
  const auto server = http::peer::v4({127, 0, 0, 1}, 7737);
  (void)http::peer::find_client_uid(table, table, client, server);
  (void)http::peer::parse_tcp_row(head, false);
  (void)http::peer::parse_tcp_row(head, true);
  return 0;
}
