// The relay link's transport as the supervisor and the pump see it: a dialer
// opens one WebSocket connection and hands back its write half (`RelaySink`)
// and its read half (`RelayReader`). The WebSocket client lives in one source
// file (websocket.cpp), so nothing else compiles its headers; tests stand in
// their own dialer and reader.
//
// Also here: the pure pieces of a dial (the request's checks, the text of a
// refused upgrade), shared by the real dialer and the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tosk_daemon/relay/relay_tx.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"

namespace tosk_daemon::net::relay {

using tosk_protocol::Bytes;
using tosk_protocol::Error;
using tx::RelaySink;
using tx::RelayTx;

// The relay answered the upgrade with an HTTP response instead of switching
// protocols. `message` is the display form of the whole failure.
struct RelayRefused {
  std::uint16_t status = 0;
  std::string message;
  friend bool operator==(const RelayRefused&, const RelayRefused&) = default;
};

// A failed dial: the error with its contexts, and the refusal when there was
// one (so a 426 is found behind any added context).
struct DialError {
  Error error;
  std::optional<RelayRefused> refused;
};

// True when the relay refused this build (HTTP 426).
bool is_version_refusal(const DialError& e);

// "426 Upgrade Required"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_display(std::uint16_t status);

// "relay refused this client ({status}): {body}" with the body trimmed of
// white space; the status alone when the body is empty after trimming or not
// UTF-8.
RelayRefused refusal(std::uint16_t status, std::string_view body);

// One item of the read half.
struct ReadItem {
  enum class Kind { binary, closed, other };  // other: text, ping, pong
  Kind kind = Kind::other;
  Bytes data;  // the message, for binary
};

// The receiving half of one relay connection. One reader at a time.
class RelayReader {
 public:
  virtual ~RelayReader() = default;
  // The next message; `closed` when the relay closed the link or the stream
  // ended; an error "ws read error: {}" for any other failure.
  virtual rt::Task<tosk_protocol::Result<ReadItem>> read() = 0;
  // Closes the connection now (any thread): a pending read ends, and writes
  // through the write half fail from then on.
  virtual void close() = 0;
  // How many answers to our pings arrived so far (any thread); none when
  // the transport cannot tell, and then the link is never judged by them.
  virtual std::optional<std::uint64_t> pongs_received() const { return std::nullopt; }
};

// Where to dial, taken apart from the relay URL.
struct RelayEndpoint {
  bool secure = false;  // wss
  std::string host;     // an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string host_header;  // host (bracketed for IPv6), with ":port" when the URL named one
  std::string target;       // path and query; "/" at least
};

// The relay URL as a request target. Errors carry the context "build relay
// WebSocket request".
tosk_protocol::Result<RelayEndpoint> relay_endpoint(std::string_view url);

// A user-agent value must not hold a control byte other than tab. The error
// carries the context "user-agent header value".
tosk_protocol::Status check_user_agent(std::string_view ua);

struct Dialed {
  std::unique_ptr<RelaySink> sink;
  std::unique_ptr<RelayReader> reader;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // TCP, TLS for wss, then the upgrade with `user_agent`. Failures come
  // without the "WebSocket connect to relay" context (`connect` adds it).
  virtual rt::Task<std::expected<Dialed, DialError>> dial(RelayEndpoint where, std::string user_agent) = 0;
};

// A host that accepts TCP and never answers would keep the link
// "reconnecting" forever: the whole dial has this limit.
inline constexpr std::chrono::seconds dial_limit{30};

// Beast over TCP or OpenSSL. TLS verifies the peer against the default
// verify paths (SSL_CERT_FILE works), sends SNI for names and checks the host
// name (an IP literal against the certificate's IP entries). Messages up to
// `read_limit` bytes are read, so a frame just over the relay's limit ends as
// a frame error rather than a read error.
inline constexpr std::size_t read_limit = 2 * 1048576;
// Each connection gets its own strand on `ex` (the runtime's executor).
std::shared_ptr<Dialer> websocket_dialer(rt::Executor ex, std::chrono::steady_clock::duration limit = dial_limit);

// Builds the request, dials, logs "relay link established", installs the
// write half in `tx` and returns the read half.
rt::Task<std::expected<std::unique_ptr<RelayReader>, DialError>> connect(std::string url, RelayTx& tx,
                                                                          Dialer& dialer);

}  // namespace tosk_daemon::net::relay
