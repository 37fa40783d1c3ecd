/*
 * Builds the byte string that is signed for an HTTP request: domain, path, nick, decimal
 * timestamp, nonce and body, joined by single line feeds. signing_bytes fixes the domain to
 * bbs_sign_domain.
 */
#include "tosk_protocol/http_sign.h"

#include <fmt/format.h>

#include <array>

namespace tosk_protocol {

Result<Bytes> signing_bytes_in(std::string_view domain, std::string_view path, std::string_view nick,
                               TimestampSecs ts, std::string_view nonce, std::string_view body) {
  struct Named {
    std::string_view name;
    std::string_view value;
  };
  // Line feeds are refused in every field except the body, which comes last. This means no field
  // can push content into the next one, so two different requests cannot produce the same bytes.
  for (const auto& f : {Named{"domain", domain}, Named{"path", path}, Named{"nick", nick},
                        Named{"nonce", nonce}}) {
    if (f.value.find('\n') != std::string_view::npos) {
      return fail("bad_arg", fmt::format("{} must not contain a line feed", f.name));
    }
  }
  const auto ts_text = fmt::format_int(ts);
  const std::array<std::string_view, 6> parts = {
      domain, path, nick, std::string_view(ts_text.data(), ts_text.size()), nonce, body};

  // Six parts need five separators. For example, ("d", "/p", "n", 12, "x", "") totals 5 + 1 + 2 +
  // 1 + 2 + 1 + 0 = 12 bytes.
  std::size_t size = parts.size() - 1;
  for (auto p : parts) size += p.size();
  Bytes out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

Result<Bytes> signing_bytes(std::string_view path, std::string_view nick, TimestampSecs ts,
                            std::string_view nonce, std::string_view body) {
  return signing_bytes_in(bbs_sign_domain, path, nick, ts, nonce, body);
}

}  // namespace tosk_protocol
