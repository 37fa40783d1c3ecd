/*
 * Performs HTTP requests through libcurl, which is opened with dlopen on first use and called only
 * through a table of resolved function pointers. perform configures one easy handle from Options,
 * the request and the SSL_CERT_* environment variables, then streams the body through on_data into
 * a Sink. send and get collect the body into a string, while download writes it to a caller's file
 * descriptor. Both callbacks share the Sink: on_header re-arms the status check for each new
 * response, and on_data enforces the byte cap and, in file mode only, drops bodies with a
 * non-success status. Load, setup, write and transfer failures all come back as tosk_protocol
 * errors.
 */
#include "tosk_platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tosk_platform::http {

using tosk_protocol::Error;
using tosk_protocol::Result;

namespace {

// The few libcurl entry points we use, resolved from the shared object on
// first use. Calls go through these pointers, never the headers' macros.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool resolve_symbol(void* lib, const char* name, F& out) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) return false;
  out = reinterpret_cast<F>(sym);
  return true;
}

// Loaded once per process; the library stays loaded for its life.
const Curl* curl_or_null() {
  static const Curl* loaded = [] () -> const Curl* {
    // RTLD_NOW makes a library missing any needed symbol fail at load time. Because the static is
    // computed once, a failure here makes every later call return null as well.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    // Static so the returned pointer stays valid after the lambda returns.
    static Curl c{};
    if (!resolve_symbol(lib, "curl_global_init", c.global_init) || !resolve_symbol(lib, "curl_easy_init", c.easy_init) ||
        !resolve_symbol(lib, "curl_easy_setopt", c.easy_setopt) || !resolve_symbol(lib, "curl_easy_perform", c.easy_perform) ||
        !resolve_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) || !resolve_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) ||
        !resolve_symbol(lib, "curl_easy_strerror", c.easy_strerror) ||
        !resolve_symbol(lib, "curl_slist_append", c.slist_append) ||
        !resolve_symbol(lib, "curl_slist_free_all", c.slist_free_all)) {
      return nullptr;
    }
    // Not thread-safe in libcurl itself; the static's guard runs it once.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &c;
  }();
  return loaded;
}

// One request's handle, cleaned up on every path.
class Handle {
 public:
  // easy_init may return null. perform checks get() before using the handle, and the destructor
  // skips cleanup in that case.
  explicit Handle(const Curl& c) : c_(c), h_(c.easy_init()) {}
  ~Handle() {
    if (h_ != nullptr) c_.easy_cleanup(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  const Curl& c_;
  CURL* h_;
};

// Carries state from perform into both callbacks. send sets body (memory mode) and download sets
// fd (file mode); on_data picks the mode by whether body is null.
struct Sink {
  const Curl* c = nullptr;
  CURL* h = nullptr;
  // Memory mode.
  std::string* body = nullptr;
  // File mode.
  int fd = -1;
  // cap limits how many body bytes are kept, and written counts the bytes kept so far, which never
  // exceeds cap.
  std::uint64_t cap = 0;
  std::uint64_t written = 0;
  bool over_cap = false;
  int write_errno = 0;
  bool checked_status = false;
  bool discard = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (!s->checked_status) {
    // Only a success body reaches the file; an error page is read and dropped.
    long status = 0;
    s->c->easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
    // In memory mode fd is -1, so discard stays false and an error page still reaches the caller's
    // body.
    s->discard = s->fd >= 0 && !is_success(status);
    s->checked_status = true;
  }
  if (s->discard) return len;
  // With cap 10, written 8 and a 5-byte chunk, room is 2 and take is 2. written then becomes 10,
  // over_cap is set, and 0 is returned.
  const std::uint64_t room = s->cap - s->written;
  const std::size_t take = len > room ? static_cast<std::size_t>(room) : len;
  if (s->body != nullptr) {
    s->body->append(data, take);
  } else {
    std::size_t off = 0;
    while (off < take) {
      // Loops because write may store fewer bytes than asked. EINTR retries the same slice.
      const ssize_t w = ::write(s->fd, data + off, take - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->write_errno = errno;
        // Returning a count other than len makes libcurl fail the transfer. perform then reports
        // write_errno instead of libcurl's message.
        return 0;
      }
      off += static_cast<std::size_t>(w);
    }
  }
  s->written += take;
  if (take < len) {
    s->over_cap = true;
    return 0;  // aborts the transfer
  }
  return len;
}

// The headers of a redirect are handled by libcurl; this keeps a new
// response's status check from carrying over.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Each response starts with a status line beginning "HTTP/". A new one, such as after a
  // redirect, makes on_data read the status again before taking the next body.
  if (size * n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) s->checked_status = false;
  return size * n;
}

// Request headers, freed with the request.
class HeaderList {
 public:
  explicit HeaderList(const Curl& c) : c_(c) {}
  ~HeaderList() {
    if (list_ != nullptr) c_.slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // When the append fails, list_ keeps the previous list, so the destructor still frees it.
  bool add(const std::string& line) {
    curl_slist* next = c_.slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const Curl& c_;
  curl_slist* list_ = nullptr;
};

// Returns the final HTTP status, or an error. A transfer stopped by the cap still returns its
// status, because the caller reads sink.over_cap itself.
Result<long> perform(const Request& req, const Options& opts, Sink& sink) {
  const std::string& url = req.url;
  const Curl* c = curl_or_null();
  if (c == nullptr) return tosk_protocol::fail("http", "libcurl could not be loaded");
  Handle h(*c);
  if (h.get() == nullptr) return tosk_protocol::fail("http", "curl_easy_init failed");
  HeaderList headers(*c);
  for (const auto& [name, value] : req.headers) {
    if (!headers.add(name + ": " + value)) return tosk_protocol::fail("http", "curl_slist_append failed");
  }
  // The callbacks need the function table and the handle to query the response code in the middle
  // of the transfer.
  sink.c = c;
  sink.h = h.get();
  CURL* e = h.get();
  // libcurl writes a readable failure message into this buffer, so it must stay alive through
  // easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The same list also limits redirect targets, so a redirect cannot switch to http unless
  // allow_http is set.
  const char* protocols = opts.allow_http ? "http,https" : "https";
  const auto& env = tosk_config::Env::process();
  const auto ca_file = env.get("SSL_CERT_FILE");
  const auto ca_dir = env.get("SSL_CERT_DIR");
  const std::string agent = "tosk";
  c->easy_setopt(e, CURLOPT_URL, url.c_str());
  c->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c->easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  c->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // When max_redirects is 0, redirects are not followed and the 3xx status is returned as the
  // result.
  c->easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.max_redirects > 0 ? 1L : 0L);
  c->easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  if (headers.get() != nullptr) c->easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.post_body) {
    // Setting the size explicitly lets the body contain zero bytes. libcurl reads the data in
    // place, so req must outlive easy_perform.
    c->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.post_body->size()));
    c->easy_setopt(e, CURLOPT_POSTFIELDS, req.post_body->data());
  }
  c->easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.connect_timeout.count()));
  c->easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(opts.total_timeout.count()));
  // A transfer slower than 1 byte per second for idle_timeout seconds is aborted. A zero idle
  // timeout leaves this check off.
  if (opts.idle_timeout.count() > 0) {
    c->easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c->easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.idle_timeout.count()));
  }
  c->easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (ca_file) c->easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir) c->easy_setopt(e, CURLOPT_CAPATH, ca_dir->c_str());
  c->easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
  c->easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  c->easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  c->easy_setopt(e, CURLOPT_HEADERDATA, &sink);

  const CURLcode rc = c->easy_perform(e);
  long status = 0;
  c->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // CURLE_OK covers every HTTP status, error statuses included; only the transport outcome is
  // judged here.
  if (rc == CURLE_OK) return status;
  if (sink.over_cap) return status;  // the caller judges the cap
  if (sink.write_errno != 0) return std::unexpected(Error("io", std::strerror(sink.write_errno)));
  std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(c->easy_strerror(rc));
  // A scheme outside the allowed list is reported by the redirect target when libcurl has one, and
  // otherwise by the requested URL.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    char* redirect = nullptr;
    c->easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
    const std::string where = redirect != nullptr ? std::string(redirect) : url;
    why = fmt::format("refusing {}: only https is allowed{}", where,
                      opts.allow_http ? "" : " (TOSK_INSECURE_TRANSPORT=1 allows http)");
  }
  return std::unexpected(Error("http", std::move(why)));
}

}  // namespace

Result<Response> get(const std::string& url, const Options& opts, std::size_t body_cap) {
  return send(Request{url, {}, std::nullopt}, opts, body_cap);
}

Result<Response> send(const Request& req, const Options& opts, std::size_t body_cap) {
  Response out;
  Sink sink;
  sink.body = &out.body;
  sink.cap = body_cap;
  auto status = perform(req, opts, sink);
  if (!status) return std::unexpected(std::move(status.error()));
  // send turns an exceeded cap into an error, whereas download returns it as a field of the
  // result.
  if (sink.over_cap) return tosk_protocol::fail("http", fmt::format("response body exceeds {} bytes", body_cap));
  out.status = *status;
  return out;
}

Result<Download> download(const std::string& url, const Options& opts, int fd, std::uint64_t cap) {
  Sink sink;
  sink.fd = fd;
  sink.cap = cap;
  auto status = perform(Request{url, {}, std::nullopt}, opts, sink);
  if (!status) return std::unexpected(std::move(status.error()));
  Download out;
  out.status = *status;
  // A discarded non-success body is reported as 0 bytes.
  out.bytes = sink.discard ? 0 : sink.written;
  out.over_cap = sink.over_cap;
  return out;
}

}  // namespace tosk_platform::http
