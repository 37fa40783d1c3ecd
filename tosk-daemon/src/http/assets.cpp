/*
 * Serves the cockpit's static files for GET requests. A target loses its query and is turned by
 * candidates into one or two relative paths. load checks every segment of each path, then reads it
 * from the configured web folder if one is set, else from the sorted built-in table. The first
 * candidate found is answered with a type picked by its extension. HTML replies also get the token
 * script in place of the marker, plus a Content-Security-Policy that hashes exactly that script;
 * finding no candidate gives a plain 404.
 */
#include "tosk_daemon/http/assets.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tosk_daemon/http/reply.h"
#include "tosk_protocol/codec/reader.h"

namespace tosk_daemon::http::assets {

namespace {

// Returned by content_type for .html and compared in respond: only replies of this exact type get
// the token script and the policy header.
constexpr std::string_view html_type = "text/html; charset=utf-8";

// Empty segments (from "a//b" or an edge slash), dot segments and any backslash are refused, so no
// candidate climbs out of the folder.
bool segment_refused(std::string_view seg) {
  return seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos;
}

// Every segment must name something inside the folder.
bool path_allowed(std::string_view rel) {
  // Walks slash by slash: "css/app.css" checks "css", then "app.css" with no slash left, and
  // passes; "css/" fails on its empty last segment.
  for (;;) {
    const auto slash = rel.find('/');
    if (segment_refused(rel.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::error_code ec;
  // Directories and missing paths give none, so "docs" falls through to "docs/index.html"; the
  // error_code form never throws.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  // The encoded length counts a terminating NUL: a 32-byte digest needs 44 characters plus one.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continuing after the inserted text keeps a replacement that contains the marker from being
    // replaced again.
    at += to.size();
  }
  return s;
}

}  // namespace

std::optional<SiteFile> Site::get(std::string_view path) {
  std::string key(path);
  // lower_bound binary-searches site_files, so the table must be sorted ascending by path;
  // backslashes are folded to '/' first.
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto it = std::lower_bound(site_files.begin(), site_files.end(), key,
                                   [](const SiteFile& f, const std::string& k) { return f.path < k; });
  if (it == site_files.end() || it->path != key) return std::nullopt;
  return *it;
}

std::vector<std::string> candidates(std::string_view path) {
  // "/" maps only to the app's index. "/docs/" gives "docs" and "docs/index.html". "//" gives ""
  // and "/index.html", and path_allowed later refuses both.
  if (path == "/") return {"app/index.html"};
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return {std::string(path), std::string(path) + "/index.html"};
}

std::optional<std::string> load(const WebState& ws, std::string_view rel) {
  if (!path_allowed(rel)) return std::nullopt;
  // With a web folder set, the built-in table is never consulted, even for files the folder lacks.
  if (ws.web_dir) return read_file(*ws.web_dir / std::string(rel));
  auto f = Site::get(rel);
  if (!f) return std::nullopt;
  return std::string(f->bytes);
}

std::string_view content_type(std::string_view rel) {
  const auto dot = rel.rfind('.');
  // A name with no dot is compared whole, and matching is case-sensitive, so "INDEX.HTML" is
  // served as application/octet-stream.
  const auto ext = dot == std::string_view::npos ? rel : rel.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", html_type},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
  };
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string token_script(std::string_view token) {
  // JSON encoding quotes and escapes the token into a script literal, e.g. "ab" gives
  // <script>window.TOSK_LOCAL_TOKEN="ab";</script>.
  return "<script>window.TOSK_LOCAL_TOKEN=" + nlohmann::json(std::string(token)).dump() + ";</script>";
}

std::string content_security_policy(std::string_view token) {
  const std::string script = token_script(token);
  // The hash covers only the text between the tags, which is what a browser hashes for an inline
  // script. It is rebuilt from token_script, so page and policy agree.
  const std::string_view body =
      std::string_view(script).substr(std::string_view("<script>").size(),
                                      script.size() - std::string_view("<script>").size() - std::string_view("</script>").size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return "default-src 'none'; script-src 'self' 'sha256-" + base64(digest, sizeof digest) +
         "'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

Reply respond(std::string_view token, std::string_view rel, std::string bytes) {
  const auto type = content_type(rel);
  Reply r{200, std::string(type), std::move(bytes), false, {}};
  if (type != html_type) return r;
  // Bodies that are not valid UTF-8 are sent unchanged, still with the policy header.
  if (tosk_protocol::valid_utf8(r.body)) r.body = replace_all(std::move(r.body), token_marker, token_script(token));
  r.headers.emplace_back("Content-Security-Policy", content_security_policy(token));
  return r;
}

Reply serve_asset(const WebState& ws, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  for (const auto& rel : candidates(path)) {
    if (auto bytes = load(ws, rel)) return respond(ws.token, rel, std::move(*bytes));
  }
  return auth::plain(404, "not found");
}

}  // namespace tosk_daemon::http::assets
