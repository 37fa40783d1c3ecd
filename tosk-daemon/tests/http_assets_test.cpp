// The cockpit's static site without a socket: which paths lead to which
// file, the token written into the pages, and the policy they are sent with.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <regex>

#include "tosk_daemon/http/assets.h"
#include "tosk_daemon/inbox/cursor_book.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/temp_dir.h"

namespace tosk_daemon::http::assets {
namespace {

using tosk_protocol::testing::TempDir;

// The token is 64 characters: 'a' except positions 10 to 19, which are '7'. With no dir, the
// built-in site files are served.
WebState state(std::optional<std::filesystem::path> dir = std::nullopt) {
  WebState ws;
  ws.token = std::string(64, 'a');
  std::replace(ws.token.begin() + 10, ws.token.begin() + 20, 'a', '7');
  ws.web_dir = std::move(dir);
  return ws;
}

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string when none does.
std::string header(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

// Standard padded base64 of the SHA-256 digest: 32 bytes become 44 characters plus the NUL, which
// fits in out.
std::string sha256_base64(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Writes the bytes through the test helper.
void write(const std::filesystem::path& p, std::string_view bytes) {
  tosk_protocol::testing::write_file(p, tosk_protocol::as_bytes(bytes));
}

// Every embedded file needs a sha256 field equal to the hex digest of its bytes, and must not be
// empty. The paths are in byte order: "app/inbox/index.html" sorts before "app/index.html" because
// 'b' < 'd'. Site::get reads a backslash as a slash, matches case exactly, and refuses a leading
// slash.
TEST(CockpitSite, TableIsSortedWithDigestsOfItsBytes) {
  std::vector<std::string_view> paths;
  for (const auto& f : site_files) {
    paths.push_back(f.path);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size());
    EXPECT_EQ(f.sha256, tosk_protocol::hex::encode(std::span<const unsigned char>(d, sizeof d))) << f.path;
    EXPECT_FALSE(f.bytes.empty()) << f.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string_view>{"app/inbox/index.html", "app/index.html", "js/app-inbox.js",
                                                  "js/app.js", "js/theme.js", "shell.css", "site.css", "site.js"}));
  ASSERT_TRUE(Site::get("js\\app.js"));
  EXPECT_EQ(Site::get("js\\app.js")->path, "js/app.js");
  EXPECT_FALSE(Site::get("js/App.js"));
  EXPECT_FALSE(Site::get("/js/app.js"));
}

// The root gives only the cockpit page. Any other path has its slashes trimmed and doubled slashes
// collapsed, then gives itself followed by itself plus "/index.html". For example, "//a//" gives
// "a" and "a/index.html".
TEST(CockpitSite, CandidatesOfAPath) {
  EXPECT_EQ(candidates("/"), (std::vector<std::string>{"app/index.html"}));
  EXPECT_EQ(candidates("/app/"), (std::vector<std::string>{"app", "app/index.html"}));
  EXPECT_EQ(candidates("//a//"), (std::vector<std::string>{"a", "a/index.html"}));
  EXPECT_EQ(candidates("/site.css"), (std::vector<std::string>{"site.css", "site.css/index.html"}));
}

// Each page target, including an empty one, one without a trailing slash and one with a query,
// returns HTML with the token script. The script appears once, before </head>, with no marker
// left. The Content-Security-Policy header allows that one inline script by a hash of its body
// alone.
TEST(CockpitSite, PagesCarryTheTokenAndAPolicyForIt) {
  const auto ws = state();
  const std::string script = "<script>window.TOSK_LOCAL_TOKEN=\"" + ws.token + "\";</script>";
  struct Case {
    std::string target;
    std::string title;
  };
  for (const auto& c : std::vector<Case>{{"/", "tosk — cockpit"},
                                         {"", "tosk — cockpit"},
                                         {"/app", "tosk — cockpit"},
                                         {"/app/", "tosk — cockpit"},
                                         {"/app/index.html", "tosk — cockpit"},
                                         {"/app/inbox/", "tosk — local inbox"},
                                         {"/app/inbox?x=1", "tosk — local inbox"}}) {
    const auto r = serve_asset(ws, c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << c.target;
    EXPECT_NE(r.body.find("<title>" + c.title + "</title>"), std::string::npos) << c.target;
    const auto at = r.body.find(script);
    EXPECT_NE(at, std::string::npos) << c.target;
    // Searching from one past the first match finds no second copy.
    EXPECT_EQ(r.body.find(script, at + 1), std::string::npos) << "once";
    EXPECT_EQ(r.body.find(token_marker), std::string::npos) << c.target;
    EXPECT_LT(at, r.body.find("</head>")) << c.target;
    // The policy allows exactly the bytes between the script tags.
    const auto csp = header(r, "Content-Security-Policy");
    const std::string inline_body = "window.TOSK_LOCAL_TOKEN=\"" + ws.token + "\";";
    EXPECT_EQ(csp, "default-src 'none'; script-src 'self' 'sha256-" + sha256_base64(inline_body) +
                       "'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'");
  }
  // Pages carry no inline handlers or styles: the policy would refuse them.
  for (const auto& f : site_files) {
    if (!f.path.ends_with(".html")) continue;
    EXPECT_FALSE(std::regex_search(std::string(f.bytes), std::regex(R"(\son[a-z]+=|style=|<style)"))) << f.path;
  }
}

// Non-page files are typed by extension, and a query string is ignored. serve_asset refuses dot
// segments, doubled slashes and backslashes with 404 rather than tidying them, although candidates
// collapses slashes and Site::get accepts backslashes. No reply here carries headers, so only
// pages get the policy.
TEST(CockpitSite, OtherFilesAndRefusals) {
  const auto ws = state();
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/site.css?v=25ac9ada", 200, "text/css; charset=utf-8"},
      {"/site.js", 200, "text/javascript; charset=utf-8"},
      {"/js/app-inbox.js", 200, "text/javascript; charset=utf-8"},
      {"/index.html", 404, "text/plain; charset=utf-8"},
      {"/api/nothing", 404, "text/plain; charset=utf-8"},
      {"/./site.css", 404, "text/plain; charset=utf-8"},
      {"/app/../site.css", 404, "text/plain; charset=utf-8"},
      {"/app//index.html", 404, "text/plain; charset=utf-8"},
      {"/js\\app.js", 404, "text/plain; charset=utf-8"},
      {"/..", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = serve_asset(ws, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "not found") << c.target;
    }
    EXPECT_TRUE(r.headers.empty()) << c.target;
  }
}

// Every style sheet and script a page's head names is served.
TEST(CockpitSite, EveryFileAPageLoadsIsServed) {
  // Collects every href or src value starting with "/" in each page. Each page names five, and
  // each must be served as CSS or JavaScript.
  const auto ws = state();
  const std::regex reference(R"re((?:href|src)="(/[^"]*)")re");
  for (const std::string page : {"/", "/app/inbox/"}) {
    const auto r = serve_asset(ws, page);
    ASSERT_EQ(r.status, 200u) << page;
    std::vector<std::string> loaded;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), reference), end; it != end; ++it) {
      loaded.push_back((*it)[1]);
    }
    EXPECT_EQ(loaded.size(), 5u) << page;
    for (const auto& target : loaded) {
      const auto file = serve_asset(ws, target);
      EXPECT_EQ(file.status, 200u) << page << " loads " << target;
      EXPECT_EQ(file.content_type, target.ends_with(".css") ? "text/css; charset=utf-8"
                                                            : "text/javascript; charset=utf-8")
          << target;
    }
  }
}

// The type follows the last extension and matches case exactly, so "a.HTML" and "a.tar.gz" fall
// back to octet-stream. A bare name "html" is typed as HTML.
TEST(CockpitSite, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},   {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},             {"a.png", "image/png"},
      {"a.webp", "image/webp"},               {"a.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},              {"a.txt", "text/plain; charset=utf-8"},
      {"a.xml", "application/xml"},           {"a.HTML", "application/octet-stream"},
      {"html", "text/html; charset=utf-8"},   {"a.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

// A web folder replaces the built-in files outright. Files missing from it, such as site.css and
// js/app.js, are 404 with no fallback. So are a folder named like a file, a file beside the web
// folder, and any target with dot segments, doubled slashes or backslashes.
TEST(CockpitSite, WebDirReplacesTheBuiltInFiles) {
  TempDir dir;
  // A file beside the web folder, inside the test's own folder.
  const auto web = dir.path() / "web";
  write(web / "js/theme.js", "// theme");
  write(web / "app/index.html", "<head><!--TOSK_LOCAL_TOKEN--></head>");
  // Not UTF-8: sent as it is.
  const std::string latin1 = "<head>caf\xe9<!--TOSK_LOCAL_TOKEN--></head>";
  write(web / "app/inbox/index.html", latin1);
  write(dir.path() / "outside.txt", "secret");
  std::filesystem::create_directories(web / "folder.js");
  const auto ws = state(web);

  auto theme = serve_asset(ws, "/js/theme.js");
  EXPECT_EQ(theme.status, 200u);
  EXPECT_EQ(theme.body, "// theme");
  EXPECT_EQ(theme.content_type, "text/javascript; charset=utf-8");
  // app/index.html from the folder, with its marker replaced by the token script.
  auto page = serve_asset(ws, "/");
  EXPECT_EQ(page.body, "<head><script>window.TOSK_LOCAL_TOKEN=\"" + ws.token + "\";</script></head>");
  // The bytes come back unchanged, marker included.
  auto raw = serve_asset(ws, "/app/inbox/");
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.body, latin1);
  for (std::string t : {"/site.css", "/js/app.js", "/folder.js", "/../outside.txt", "/js/../js/theme.js",
                        "/js//theme.js", "/js\\theme.js", "/./js/theme.js"}) {
    auto r = serve_asset(ws, t);
    EXPECT_EQ(r.status, 404u) << t;
    EXPECT_EQ(r.body, "not found") << t;
  }
}

// token_script escapes the quote as in a JSON string and leaves "</" as it is. respond replaces
// every marker in an .html file and leaves other files untouched.
TEST(CockpitSite, TheTokenIsWrittenAsAJsonString) {
  EXPECT_EQ(token_script("a\"b</"), "<script>window.TOSK_LOCAL_TOKEN=\"a\\\"b</\";</script>");
  const auto one = respond("1111", "x.html", "<!--TOSK_LOCAL_TOKEN--><!--TOSK_LOCAL_TOKEN-->");
  EXPECT_EQ(one.body, token_script("1111") + token_script("1111"));
  const auto js = respond("1111", "x.js", "<!--TOSK_LOCAL_TOKEN-->");
  EXPECT_EQ(js.body, "<!--TOSK_LOCAL_TOKEN-->");
}

// The cockpit reads the inbox under a name the inbox always keeps a place
// for: its pages cannot read under another when other readers fill it.
TEST(CockpitSite, ReadsTheInboxUnderAReaderThatAlwaysHasAPlace) {
  // Finds names given as CONSUMER = "…" or consumer: '…' in any site file. Each must be in
  // inbox::own_readers, and at least one must be found so the test cannot pass on zero matches.
  const std::regex named(R"re((?:CONSUMER\s*=|consumer\s*:)\s*["']([^"']*)["'])re");
  std::size_t found = 0;
  for (const auto& f : site_files) {
    const std::string text(f.bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const std::string name = (*it)[1];
      EXPECT_NE(std::find(inbox::own_readers.begin(), inbox::own_readers.end(), name), inbox::own_readers.end())
          << f.path << ": " << name;
      ++found;
    }
  }
  EXPECT_GT(found, 0u);
}

}  // namespace
}  // namespace tosk_daemon::http::assets
