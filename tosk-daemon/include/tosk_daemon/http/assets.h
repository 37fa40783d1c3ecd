// The cockpit's static site: the built-in table of its six files, where a
// request path may lead, and the reply that carries a page with the per-run
// token written into it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_daemon/http/web.h"

namespace tosk_daemon::http::assets {

struct SiteFile {
  std::string_view path;    // relative, "/" separated
  std::string_view bytes;
  std::string_view sha256;  // hex; nothing reads it at run time
};

// Generated at build time from tosk-daemon/web/, sorted by path.
extern const std::array<SiteFile, 8> site_files;

// The literal the pages carry once in their head.
inline constexpr std::string_view token_marker = "<!--TOSK_LOCAL_TOKEN-->";

struct Site {
  // Exact match after backslashes become "/"; none when absent.
  static std::optional<SiteFile> get(std::string_view path);
};

// Relative paths to try for a request path (no query), in order.
std::vector<std::string> candidates(std::string_view path);

// The bytes of one relative path: built in, or from `web_dir` alone when the
// state names one. None for a refused segment or anything unreadable.
std::optional<std::string> load(const WebState& ws, std::string_view rel);

// By the text after the last "."; exact and case-sensitive.
std::string_view content_type(std::string_view rel);

// The script that takes the marker's place.
std::string token_script(std::string_view token);
// The policy every page is sent with: only our own files and the injected
// script run, and no other site may frame the page.
std::string content_security_policy(std::string_view token);

// 200 with the file; an HTML page in valid UTF-8 gets the token injected.
Reply respond(std::string_view token, std::string_view rel, std::string bytes);

// The GET fallback: the first candidate that loads, else 404 "not found".
Reply serve_asset(const WebState& ws, std::string_view target);

}  // namespace tosk_daemon::http::assets
